// JSON nested tens of thousands of levels deep, sent to both programs and
// answered to korvod by a service: each refuses it with a clear error and
// goes on serving, where a recursive copy or write of such a value would
// overflow the stack and end the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search_e2e_support.h"
#include "testing/deep_json.h"

namespace korvo::e2e {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

TEST(DeepJson, BackendRefusesDeepBodiesOnEveryRouteAndKeepsServing) {
  Backend backend;
  // The port is the text after the last ':' of the backend URL.
  httplib::Client cli("127.0.0.1", std::stoi(backend.url().substr(backend.url().rfind(':') + 1)));
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
  // 66,000 levels, far past the 256-level limit; each case nests it inside a field the route
  // reads, or sends it or a deep array as the whole body.
  const std::string deep = deep_objects(66000);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/batch-upload", R"({"blobs":[{"path":"a.c","content":"x","extra":)" + deep + "}]}"},
      {"POST", "/agents/codebase-retrieval", R"({"information_request":"x","blobs":)" + deep + "}"},
      {"POST", "/agents/codebase-retrieval", deep_array(66000)},
      {"POST", "/v3/documents", R"({"content":"x","metadata":)" + deep + "}"},
      {"POST", "/v3/documents/list", R"({"containerTags":)" + deep + "}"},
      {"DELETE", "/v4/memories", R"({"id":)" + deep + "}"},
      {"POST", "/v4/profile", R"({"q":)" + deep + "}"},
      {"POST", "/v4/search", R"({"q":)" + deep + "}"},
      {"POST", "/v4/events",
       R"({"type":"prompt_submitted","content":"x","metadata":)" + deep + "}"},
      {"POST", "/v4/learning/batch", deep_array(66000)},
      {"POST", "/v1/task-groups/list", deep},
      {"POST", "/v1/task-groups", R"({"name":)" + deep + "}"},
      {"POST", "/v1/tasks/list", deep},
      {"POST", "/v1/tasks", R"({"tasks":)" + deep + "}"},
      {"PATCH", "/v1/tasks/t1", R"({"content":)" + deep + "}"},
      {"POST", "/agents/plan", R"({"question":)" + deep + "}"},
      {"POST", "/agents/ask", R"({"question":)" + deep + "}"},
      {"POST", "/prompt-enhancer", R"({"prompt":)" + deep + "}"},
      {"POST", "/chat-stream", R"({"message":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    std::string method = c.method;
    httplib::Result res = method == "POST" ? cli.Post(c.path, auth, c.body, "application/json")
                          : method == "PATCH"
                              ? cli.Patch(c.path, auth, c.body, "application/json")
                              : cli.Delete(c.path, auth, c.body, "application/json");
    // No answer at all means the backend stopped serving; every case must instead get 400 with the
    // depth message.
    ASSERT_TRUE(res) << c.method << " " << c.path << ": no answer; the service died?\n"
                     << backend.requests("/v4/search");
    EXPECT_EQ(res->status, 400) << c.method << " " << c.path << ": " << res->body;
    EXPECT_THAT(res->body, HasSubstr("JSON nested deeper than 256 levels"))
        << c.method << " " << c.path;
  }
  // Nesting up to the bound is an ordinary value: stored and given back.
  std::string metadata = deep_objects(255);  // level 256 counting the body itself
  auto saved = cli.Post("/v3/documents", auth,
                        R"({"content":"edge","containerTags":["t"],"metadata":)" + metadata + "}",
                        "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // The listing must contain the metadata text, so the value at the limit is stored and written
  // back at full depth.
  auto listed =
      cli.Post("/v3/documents/list", auth, R"({"containerTags":["t"]})", "application/json");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_THAT(listed->body, HasSubstr(metadata));
}

// korvod on its standard streams: one deep message after another, each
// answered with a parse error, then a ping that is still answered.
TEST(DeepJson, KorvodAnswersDeepMessagesWithParseErrors) {
  // deep_array(300) is only slightly past the limit, so the refusal depends on depth and not on
  // size. Each reply must be -32700 with a null id, since no id can be taken from a message that
  // was not parsed.
  const std::string cases[] = {
      // a deep id
      R"({"jsonrpc":"2.0","method":"ping","id":)" + deep_array(65000) + "}",
      // deep tools/call arguments
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall","arguments":{"q":)" +
          deep_objects(58000) + "}}}",
      // deep params of any method
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":)" + deep_array(300) + "}",
      // the message itself
      deep_array(100000),
  };
  Process korvod({KORVOD_PATH, "--base-url", "http://127.0.0.1:1", "--token", kToken}, {});
  for (const auto& c : cases) korvod.write(c + "\n");
  korvod.write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
               "\n");
  korvod.close_stdin();
  EXPECT_EQ(korvod.wait(60s), 0) << korvod.stderr_text();
  std::vector<json> replies;
  std::string out = korvod.stdout_text();
  // Each reply is one line on stdout; splitting on '\n' gives one JSON value per reply, in the
  // order the messages were written.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    replies.push_back(json::parse(out.substr(start, nl - start)));
  ASSERT_EQ(replies.size(), std::size(cases) + 1) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i]["error"]["code"], -32700) << i;
    EXPECT_TRUE(replies[i]["id"].is_null()) << i;
    EXPECT_THAT(replies[i]["error"]["message"].get<std::string>(),
                HasSubstr("JSON nested deeper than 256 levels"))
        << i;
  }
  // The final ping, id 9, is still answered, so the process kept serving after every refusal.
  EXPECT_EQ(replies.back()["id"], 9);
  EXPECT_TRUE(replies.back().contains("result"));
}

// A service that answers every request with 200 and a 66,000-level body.
class DeepService {
 public:
  // The pre-routing handler answers every method and path before routing, so no routes are needed.
  // bind_to_any_port picks a free port, listening runs on its own thread, and the constructor
  // waits until the server runs so the first request is not refused.
  DeepService() {
    server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(deep_objects(66000), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so join() does not block.
  ~DeepService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The MCP session sits in its own block so that korvod has exited, with status 0 after every tool
// call failed, before the one-shot runs start.
TEST(DeepJson, KorvodSurvivesDeepAnswersFromServices) {
  DeepService service;
  {
    McpSession mcp(service.url());
    const std::pair<const char*, json> calls[] = {
        {"recall", {{"q", "x"}}},
        {"memory", {{"content", "x"}}},
        {"memory_list", json::object()},
        {"task_group", {{"action", "list"}}},
        {"task", {{"action", "list"}, {"group_id", "g"}}},
    };
    for (const auto& [tool, arguments] : calls) {
      std::string text = mcp.call(tool, arguments);
      EXPECT_THAT(text, ::testing::StartsWith("Error: ")) << tool;
      EXPECT_THAT(text, HasSubstr("JSON nested deeper than 256 levels")) << tool;
    }
    mcp.process().close_stdin();
    EXPECT_EQ(mcp.process().wait(30s), 0) << mcp.process().stderr_text();
  }

  // Model providers and the enhancer service, through the one-shot mode.
  const std::map<std::string, std::string> envs[] = {
      {{"KORVO_ENHANCER_ENDPOINT", "openai"},
       {"PROMPT_ENHANCER_BASE_URL", service.url()},
       {"PROMPT_ENHANCER_TOKEN", "sk-test"},
       {"PROMPT_ENHANCER_MODEL", "m"}},
      {{"KORVO_ENHANCER_ENDPOINT", "claude"},
       {"PROMPT_ENHANCER_BASE_URL", service.url()},
       {"PROMPT_ENHANCER_TOKEN", "sk-test"},
       {"PROMPT_ENHANCER_MODEL", "m"}},
      {{"KORVO_ENHANCER_ENDPOINT", "gemini"},
       {"PROMPT_ENHANCER_BASE_URL", service.url()},
       {"PROMPT_ENHANCER_TOKEN", "sk-test"},
       {"PROMPT_ENHANCER_MODEL", "m"}},
      {{"KORVO_ENHANCER_ENDPOINT", "old"}},
  };
  TempDir project{"deep"};
  // Each enhancer endpoint setting runs --enhance-prompt against the deep service; the run must
  // exit with status 1, and the depth message may be on either stream, so both are joined.
  for (const auto& env : envs) {
    Process p({KORVOD_PATH, "--base-url", service.url(), "--token", kToken, "--enhance-prompt",
               "rename parse"},
              env);
    p.close_stdin();
    int status = p.wait(60s);
    std::string all = p.stdout_text() + p.stderr_text();
    EXPECT_EQ(status, 1) << env.at("KORVO_ENHANCER_ENDPOINT") << "\n" << all;
    EXPECT_THAT(all, HasSubstr("JSON nested deeper than 256 levels"))
        << env.at("KORVO_ENHANCER_ENDPOINT");
  }
}

TEST(DeepJson, KorvodSurvivesADeepRetrievalAnswer) {
  Backend backend;
  TempDir project{"deep-retrieval"};
  make_project(project.path());
  // The fault makes the retrieval route answer with a 66,000-level body, so the search that
  // follows fails on the answer rather than on the request.
  backend.fault({{"path", "/agents/codebase-retrieval"},
                 {"action", "malformed"},
                 {"body", deep_objects(66000)}});
  McpSession mcp(backend.url());
  std::string text = mcp.search(project.path(), "token checks");
  EXPECT_THAT(text, ::testing::StartsWith("Error: ")) << text.substr(0, 500);
  EXPECT_THAT(text, HasSubstr("JSON nested deeper than 256 levels"));
  // The next search is served as usual.
  EXPECT_THAT(mcp.search(project.path(), "token checks"), HasSubstr("token_check.cpp"));
}

}  // namespace
}  // namespace korvo::e2e
