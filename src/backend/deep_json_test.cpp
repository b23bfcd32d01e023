// Bodies nested tens of thousands of levels deep, on every route that reads
// one: each gets a 400 naming the bound, and the server goes on serving.
// Without the bound the first such body overflowed a worker's stack while
// the value was copied, and took the whole service down.
#include "testing/deep_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using testing::RunningServer;
using testing::TempDir;

TEST(DeepJson, EveryBodyReaderRefusesDeepNestingAndTheServerLivesOn) {
  TempDir dir;
  RunningServer server(dir.path());
  auto cli = server.client();
  const std::string deep = deep_objects(66000);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/batch-upload", R"({"blobs":[{"path":"a.c","content":"x","extra":)" + deep + "}]}"},
      {"POST", "/agents/codebase-retrieval", R"({"information_request":"x","blobs":)" + deep + "}"},
      {"POST", "/v3/documents", R"({"content":"x","metadata":)" + deep + "}"},
      {"POST", "/v3/documents/list", deep},
      {"DELETE", "/v4/memories", deep},
      {"POST", "/v4/profile", deep},
      {"POST", "/v4/search", deep},
      {"POST", "/v4/events",
       R"({"type":"prompt_submitted","content":"x","metadata":)" + deep + "}"},
      {"POST", "/v4/learning/batch", deep},
      {"POST", "/v1/task-groups/list", deep},
      {"POST", "/v1/task-groups", deep},
      {"POST", "/v1/tasks/list", deep},
      {"POST", "/v1/tasks", deep},
      {"PATCH", "/v1/tasks/t1", deep},
      {"POST", "/agents/plan", deep},
      {"POST", "/agents/ask", deep},
      {"POST", "/prompt-enhancer", deep},
      {"POST", "/chat-stream", deep},
  };
  for (const auto& c : cases) {
    std::string method = c.method;
    auto res = method == "POST"    ? cli->Post(c.path, c.body, "application/json")
               : method == "PATCH" ? cli->Patch(c.path, c.body, "application/json")
                                   : cli->Delete(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.method << " " << c.path << ": no answer";
    EXPECT_EQ(res->status, 400) << c.method << " " << c.path << ": " << res->body;
    EXPECT_THAT(res->body, HasSubstr("JSON nested deeper than 256 levels"))
        << c.method << " " << c.path;
  }

  // Nesting within the bound is an ordinary value: stored and given back.
  std::string metadata = deep_objects(255);  // 256 levels with the body's own object
  auto [status, saved] = server.post(
      "/v3/documents", R"({"content":"edge","containerTags":["t"],"metadata":)" + metadata + "}");
  EXPECT_EQ(status, 200) << saved.dump();
  auto listed = cli->Post("/v3/documents/list", R"({"containerTags":["t"]})", "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_THAT(listed->body, HasSubstr(metadata));
}

}  // namespace
}  // namespace korvo::backend
