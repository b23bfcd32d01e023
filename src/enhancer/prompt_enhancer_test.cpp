/*
 * Tests blob-name loading and single enhancement calls against a scripted local HTTP server and
 * temporary project directories. Each test builds its inputs: index bytes from encode_index, a
 * Config pointing at the server, and endpoint variables through ScopedEnv. It then runs the code
 * and checks both the returned text and the exact lines captured on the enhancer's logger. The
 * cases cover a missing, damaged and valid index, dispatch to all five endpoints, which endpoints
 * receive blob names, and how failures pass through.
 */
#include "enhancer/prompt_enhancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/log_capture.h"
#include "http/test_server.h"
#include "index/index_file.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace korvo::enhancer {
namespace {

namespace fs = std::filesystem;
using http::testing::LogCapture;
using http::testing::ScriptedReply;
using http::testing::TestServer;
using testing::ElementsAre;
using testing::HasSubstr;

// Must match the logger name in prompt_enhancer.cpp, or LogCapture sees no lines.
constexpr const char* kTarget = "korvod::enhancer::prompt_enhancer";

// A scripted HTTP reply that sets only the status and body.
ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A fresh project directory, removed at the end.
class TempProject {
 public:
  std::string str() const { return dir_.str(); }
  const fs::path& path() const { return dir_.path(); }

  // Creates missing parent directories, so a path such as .korvod/index.bin works in a fresh
  // project.
  void write(const fs::path& rel, std::string_view bytes) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string.
  std::string read(const fs::path& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_{"enhancer"};
  // Bound after dir_ is built, because members are initialised in declaration order. Placed above
  // dir_, it would bind to an object not yet constructed.
  const fs::path& path_ = dir_.path();
};

// The three file names sort as a, b, c, so the index order is ccc (a.rs), then bbb and aaa (b.rs,
// in stored order), then ccc again (c.rs).
std::string index_bytes() {
  index::IndexData data;
  data.version = index::kIndexVersion;
  data.config_hash = "anything: not checked when loading blob names";
  data.files["b.rs"] = {1, 0, 10, {"bbb", "aaa"}};
  data.files["a.rs"] = {1, 0, 10, {"ccc"}};
  data.files["c.rs"] = {1, 0, 10, {"ccc"}};
  auto bytes = index::encode_index(data);
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return *bytes;
}

// Only base_url and token are set; the rest of Config keeps its defaults.
std::shared_ptr<const Config> config_for(const std::string& base_url) {
  auto c = std::make_shared<Config>();
  c->base_url = base_url;
  c->token = "tok";
  return c;
}

// The environment of one enhancement: the endpoint and provider variables.
struct EnhancerEnv {
  // Each variable starts as std::nullopt, and each case sets what it needs through set().
  ScopedEnv endpoint{"KORVO_ENHANCER_ENDPOINT", std::nullopt};
  ScopedEnv base{"PROMPT_ENHANCER_BASE_URL", std::nullopt};
  ScopedEnv token{"PROMPT_ENHANCER_TOKEN", std::nullopt};
  ScopedEnv model{"PROMPT_ENHANCER_MODEL", std::nullopt};
};

// The data directory and its .gitignore entry appear even when no index is found.
TEST(LoadBlobNamesTest, MissingIndexCreatesDataDirectory) {
  TempProject project;
  EXPECT_TRUE(PromptEnhancer::load_blob_names(project.str()).empty());
  EXPECT_TRUE(fs::is_directory(project.path() / ".korvod"));
  EXPECT_THAT(project.read(".gitignore"), HasSubstr(".korvod/"));
}

// A root under a nonexistent path returns early and leaves no directories behind.
TEST(LoadBlobNamesTest, MissingProjectIsNotCreated) {
  TempProject project;
  fs::path missing = project.path() / "no" / "such" / "project";
  EXPECT_TRUE(PromptEnhancer::load_blob_names(missing.string()).empty());
  EXPECT_FALSE(fs::exists(project.path() / "no"));
}

// The expected order follows the file-name order of the index, not the insertion order in
// index_bytes, and the duplicate ccc is kept.
TEST(LoadBlobNamesTest, NamesInIndexOrderWithDuplicates) {
  TempProject project;
  project.write(".korvod/index.bin", index_bytes());
  EXPECT_THAT(PromptEnhancer::load_blob_names(project.str()),
              ElementsAre("ccc", "bbb", "aaa", "ccc"));
}

// Each bad byte string must give an empty list and exactly one parse warning. The empty file is
// read without error and fails only at decoding.
TEST(LoadBlobNamesTest, DamagedIndexWarnsAndGivesNothing) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "not an index at all"},
      {"truncated", index_bytes().substr(0, 20)},
      {"trailing bytes", index_bytes() + "x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project;
    project.write(".korvod/index.bin", c.bytes);
    LogCapture log(kTarget);
    EXPECT_TRUE(PromptEnhancer::load_blob_names(project.str()).empty());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning Failed to parse index file: ")) << lines[0];
  }

  // A directory at the index path fails before decoding, so it gives the read warning rather than
  // the parse warning.
  TempProject project;
  fs::create_directories(project.path() / ".korvod" / "index.bin");  // a directory, not a file
  LogCapture log(kTarget);
  EXPECT_TRUE(PromptEnhancer::load_blob_names(project.str()).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning Failed to read index file: ")) << log.lines()[0];
}

// One client and one server serve all five endpoints, and the provider base URL points at that
// same server.
TEST(CallPromptEnhancerTest, DispatchesOnTheConfiguredEndpoint) {
  EnhancerEnv env;
  TestServer server;
  server.reply("/prompt-enhancer", reply(200, R"({"text":"from new"})"));
  server.reply("/chat-stream", reply(200, "data: {\"text\":\"from old\"}\ndata: [DONE]\n"));
  server.reply("/v1/messages", reply(200, R"({"content":[{"type":"text","text":"from claude"}]})"));
  server.reply("/v1/chat/completions",
               reply(200, R"({"choices":[{"message":{"content":"from openai"}}]})"));
  server.reply("/v1beta/models/gm:generateContent",
               reply(200, R"({"candidates":[{"content":{"parts":[{"text":"from gemini"}]}}]})"));
  http::Client client = http::Client::create(http::Profile::Enhancer);
  auto config = config_for(server.url());
  // With the trailing slash, provider requests must still arrive at paths such as /v1/messages.
  env.base.set(server.url() + "/");
  env.token.set("pk");

  // Endpoint names match regardless of case and surrounding spaces, as "OLD" and " gemini " show.
  // Gemini also needs a model, which appears in its request path as gm:generateContent.
  struct Case {
    const char* endpoint;
    const char* model;
    const char* want;
    const char* log;
  } cases[] = {
      {"new", "", "from new", "info Using NEW prompt-enhancer endpoint"},
      {"OLD", "", "from old", "info Using OLD chat-stream endpoint"},
      {"claude", "", "from claude", "info Using Claude API endpoint"},
      {"openai", "", "from openai", "info Using OpenAI API endpoint"},
      {" gemini ", "gm", "from gemini", "info Using Gemini API endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    env.endpoint.set(c.endpoint);
    env.model.set(c.model);
    LogCapture log(kTarget);
    // Each call logs exactly one line, the using message for its endpoint.
    auto r = call_prompt_enhancer_api_static(client, *config, "p", "", {"b1"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_THAT(log.lines(), ElementsAre(c.log));
  }
  // The providers are not told the blob names; both indexing-service
  // endpoints are.
  EXPECT_EQ(nlohmann::json::parse(server.received("/chat-stream")[0].body)["blobs"]["added_blobs"],
            nlohmann::json::array({"b1"}));
  EXPECT_EQ(nlohmann::json::parse(server.received("/prompt-enhancer")[0].body)["blob_names"],
            nlohmann::json::array({"b1"}));
  // The blob name must appear nowhere in the Claude request body.
  EXPECT_EQ(server.received("/v1/messages")[0].body.find("b1"), std::string::npos);

  // A token of only spaces counts as missing and fails before any request is made.
  env.endpoint.set("openai");
  env.token.set("  ");
  auto r = call_prompt_enhancer_api_static(client, *config, "p", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "PROMPT_ENHANCER_TOKEN environment variable is required for 'openai' endpoint");
}

// Three runs on one enhancer: with no root, with a project that has an index, and against a
// failing service.
TEST(EnhanceSimpleTest, WithAndWithoutCodeContext) {
  EnhancerEnv env;
  env.endpoint.set("old");
  TestServer server;
  server.reply("/chat-stream", reply(200, "data: {\"text\":\"better\"}\n"));
  auto enhancer = PromptEnhancer::create(config_for(server.url()));
  ASSERT_TRUE(enhancer) << enhancer.error().message();

  {
    LogCapture log(kTarget);
    // Without a root, the warning comes before the API call, and the endpoint line follows the
    // call line.
    auto r = enhancer->enhance_simple("p", "", std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "better");
    EXPECT_THAT(log.lines(),
                ElementsAre("info Starting simple prompt enhancement (no Web UI)...",
                            "warning No index data found, enhancing without code context",
                            "info Calling prompt-enhancer API...",
                            "info Using OLD chat-stream endpoint", "info Enhancement complete"));
  }
  {
    TempProject project;
    project.write(".korvod/index.bin", index_bytes());
    LogCapture log(kTarget);
    auto r = enhancer->enhance_simple("p", "", project.str());
    ASSERT_TRUE(r);
    // All four names load, duplicate included. The chat-stream body carries them sorted, with the
    // duplicate still present.
    EXPECT_THAT(log.lines(), testing::Contains("info Loaded 4 file chunks"));
    auto sent = nlohmann::json::parse(server.received("/chat-stream").back().body);
    EXPECT_EQ(sent["blobs"]["added_blobs"], nlohmann::json::array({"aaa", "bbb", "ccc", "ccc"}));
  }
  {
    // A failure comes back unchanged and "Enhancement complete" is not logged.
    server.reply("/chat-stream", reply(503, "busy"));
    LogCapture log(kTarget);
    auto r = enhancer->enhance_simple("p", "", std::nullopt);
    ASSERT_FALSE(r);
    // The message carries the failing reply's status and body.
    EXPECT_EQ(r.error().message(), "Prompt enhancer API failed: 503 - busy");
    EXPECT_THAT(log.lines(), testing::Not(testing::Contains("info Enhancement complete")));
  }
}

}  // namespace
}  // namespace korvo::enhancer
