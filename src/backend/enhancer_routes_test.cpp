// POST /prompt-enhancer and POST /chat-stream over real loopback HTTP:
// locally from the retrieval, and through a loopback model provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "backend/test_support.h"
#include "http/test_server.h"

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using testing::kToken;
using ::testing::Not;
using testing::RunningServer;
using testing::TempDir;
using json = nlohmann::json;

// Contains retry_delay_ms and send_with_retry, so searches for those names hit this file.
const char* kRetry =
    "// Delay before the next attempt of an upload, doubling each time.\n"
    "int retry_delay_ms(int attempt) { return 1000 << attempt; }\n"
    "void send_with_retry(Request r) { for (int a = 0; a < 3; ++a) sleep(retry_delay_ms(a)); }\n";
// Shares no words with the retry requests, so it must stay out of their relevant files even when
// it is listed.
const char* kLogin =
    "bool validate_password(const User& user, std::string_view password) {\n"
    "  return hash_matches(user.password_hash, password);\n"
    "}\n";

// The joined text of a chat-stream answer.
std::string stream_text(const std::string& body) {
  // Fails the test on a line that is not a data line or when no [DONE] line arrives; unlike
  // read_stream it does not check for data after [DONE].
  std::string joined;
  size_t start = 0;
  bool done = false;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? body.size() : nl + 1;
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    if (line == "data: [DONE]") {
      done = true;
      continue;
    }
    joined += json::parse(line.substr(6)).at("text").get<std::string>();
  }
  EXPECT_TRUE(done) << body;
  return joined;
}

// Builds a body in the client's shape: the request sits after the template's marker, and the same
// message is sent both as "message" and as a text node, with "message" read first.
json chat_stream_body(const std::string& request, const json& added,
                      const json& deleted = json::array()) {
  // request_from_message strips this head, leaving `request` as the text that is searched for and
  // rewritten.
  std::string message =
      "Rewrite this.\n### END RESPONSE ###\n\nHere is my original instruction:\n\n" + request;
  return {
      {"model", "claude-sonnet-4-5"},
      {"message", message},
      {"chat_history", json::array()},
      {"blobs", {{"checkpoint_id", nullptr}, {"added_blobs", added}, {"deleted_blobs", deleted}}},
      {"user_guidelines", ""},
      {"nodes", json::array({{{"id", 1}, {"type", 0}, {"text_node", {{"content", message}}}}})},
      {"mode", "CHAT"}};
}

// A /prompt-enhancer body; `names` (the caller's blobs) goes in blob_names
// when given.
json prompt_enhancer_body(const std::string& prompt, const json& history = json::array(),
                          const std::optional<json>& names = std::nullopt) {
  // A /prompt-enhancer body carries the request only as the content of a text node.
  json body = {
      {"nodes", json::array({{{"id", 0}, {"type", 0}, {"text_node", {{"content", prompt}}}}})},
      {"chat_history", history},
      {"model", "claude-sonnet-4-5"},
      {"mode", "CHAT"}};
  // nullopt leaves the key out, and a JSON null is written as is; both count as no listing, so the
  // rewrite uses no stored code.
  if (names) body["blob_names"] = *names;
  return body;
}

// Each test gets its own temporary directory and running server, so uploads from one test never
// reach another.
class EnhancerRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    json blobs = json::array({{{"path", "src/net/retry.cpp"}, {"content", kRetry}},
                              {{"path", "src/auth/login.cpp"}, {"content", kLogin}}});
    // server_.post gives a parsed JSON body; the names come back in upload order, so index 0 is
    // retry.cpp and index 1 is login.cpp.
    auto [status, body] = server_.post("/batch-upload", json{{"blobs", blobs}}.dump());
    ASSERT_EQ(status, 200) << body;
    retry_name_ = body["blob_names"][0];
    login_name_ = body["blob_names"][1];
  }

  // (status, body text) of a POST.
  std::pair<int, std::string> post(const std::string& path, const std::string& body) {
    // This post returns the raw body, which event-stream answers need because they are not one
    // JSON document; (-1, "") means no response at all.
    auto res = server_.client()->Post(path, body, "application/json");
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  TempDir dir_;
  RunningServer server_{dir_.path()};
  std::string retry_name_, login_name_;
};

TEST_F(EnhancerRoutes, PromptEnhancerRewritesLocallyWithRelevantFiles) {
  auto body =
      prompt_enhancer_body("make the retry delay of send_with_retry configurable",
                           json::array({{{"role", "user"}, {"content", "uploads hit 429s"}}}),
                           json::array({retry_name_, login_name_}));
  auto [status, text] = server_.post("/prompt-enhancer", body.dump());
  ASSERT_EQ(status, 200) << text;
  std::string rewrite = text["text"];
  EXPECT_THAT(rewrite,
              HasSubstr("## Goal\nMake the retry delay of send_with_retry configurable.\n"));
  EXPECT_THAT(rewrite, HasSubstr("- User: uploads hit 429s\n"));
  EXPECT_THAT(rewrite, HasSubstr("- `src/net/retry.cpp` (lines "));
  EXPECT_THAT(rewrite, Not(HasSubstr("login.cpp")));
  EXPECT_THAT(rewrite, HasSubstr("## Acceptance criteria"));
  // Same request, same answer.
  EXPECT_EQ(server_.post("/prompt-enhancer", body.dump()).second, text);
}

// The store holds every project's code; a rewrite draws only on the blobs its
// request lists, and on none when it lists none.
TEST_F(EnhancerRoutes, PromptEnhancerSearchesOnlyTheListedBlobs) {
  // "other project listed" lists only login.cpp: code_listed is true but nothing matches, so the
  // wording is "No uploaded code matched" instead of "No code was sent".
  struct Case {
    const char* name;
    std::optional<json> names;
    const char* expected;
    const char* absent;
  } cases[] = {
      {"listed", json::array({retry_name_}), "`src/net/retry.cpp`", "login.cpp"},
      {"other project listed", json::array({login_name_}), "No uploaded code matched the request",
       "retry.cpp"},
      {"empty list", json::array(), "No code was sent with the request", "retry.cpp"},
      {"null", json(nullptr), "No code was sent with the request", "retry.cpp"},
      {"no key", std::nullopt, "No code was sent with the request", "retry.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is the same in every case; only the listing changes what may be shown.
    json body = prompt_enhancer_body("fix retry_delay_ms", json::array(), c.names);
    auto [status, text] = server_.post("/prompt-enhancer", body.dump());
    ASSERT_EQ(status, 200) << text;
    EXPECT_THAT(text["text"].get<std::string>(), HasSubstr(c.expected));
    EXPECT_THAT(text["text"].get<std::string>(), Not(HasSubstr(c.absent)));
  }
}

TEST_F(EnhancerRoutes, ChatStreamSearchesOnlyTheListedBlobs) {
  auto [status, body] = post(
      "/chat-stream", chat_stream_body("fix retry_delay_ms", json::array({retry_name_})).dump());
  ASSERT_EQ(status, 200) << body;
  EXPECT_THAT(stream_text(body), HasSubstr("`src/net/retry.cpp`"));

  // Listed but deleted, or not listed at all: not found.
  std::tie(status, body) =
      post("/chat-stream",
           chat_stream_body("fix retry_delay_ms", json::array({retry_name_, login_name_}),
                            json::array({retry_name_}))
               .dump());
  ASSERT_EQ(status, 200);
  EXPECT_THAT(stream_text(body), HasSubstr("No uploaded code matched the request"));
  std::tie(status, body) =
      post("/chat-stream", chat_stream_body("fix retry_delay_ms", json::array()).dump());
  ASSERT_EQ(status, 200);
  EXPECT_THAT(stream_text(body), HasSubstr("No code was sent with the request"));

  // Many listed names, most unknown to the store.
  json many = json::array();
  // 20000 names of 64 characters each; 1000 + i % 9000 runs from 1000 to 9999 and then repeats, so
  // there are 9000 distinct unknown names plus the real one.
  for (int i = 0; i < 20000; ++i)
    many.push_back(std::string(60, 'a') + std::to_string(1000 + i % 9000));
  many.push_back(retry_name_);
  std::tie(status, body) = post("/chat-stream", chat_stream_body("retry delay", many).dump());
  ASSERT_EQ(status, 200);
  // The known name, listed last among the unknown ones, is still searched and found.
  EXPECT_THAT(stream_text(body), HasSubstr("`src/net/retry.cpp`"));
}

TEST_F(EnhancerRoutes, ChineseRequestGetsChineseHeadings) {
  // Seven CJK characters beside an ASCII identifier meet the three-character rule, so the headings
  // switch even though the request is mixed.
  auto [status, body] = post(
      "/chat-stream", chat_stream_body("\u4FEE\u590D\u91CD\u8BD5 retry_delay_ms \u7684\u5EF6\u8FDF",
                                       json::array({retry_name_}))
                          .dump());
  ASSERT_EQ(status, 200);
  std::string text = stream_text(body);
  EXPECT_TRUE(text.starts_with("## \u76EE\u6807\n")) << text;
  // The file line uses the Chinese form of the line range instead of the English "(lines ".
  EXPECT_THAT(text, HasSubstr("## \u76F8\u5173\u6587\u4EF6\n- `src/net/retry.cpp`\uFF08\u7B2C "));
}

TEST_F(EnhancerRoutes, RequestQuotingTheAnswerTagsComesBackWhole) {
  std::string request =
      "explain <ravadur-enhanced-prompt>x</ravadur-enhanced-prompt> and {original_prompt}";
  auto [status, body] = post("/chat-stream", chat_stream_body(request, json::array()).dump());
  ASSERT_EQ(status, 200);
  std::string text = stream_text(body);
  // The stream answer writes each tag's "<" as "&lt;", so a client that takes out the first tag
  // pair gets the whole text; the placeholder is never filled in.
  EXPECT_THAT(text,
              HasSubstr("Explain &lt;ravadur-enhanced-prompt>x&lt;/ravadur-enhanced-prompt> and "
                        "{original_prompt}"));
  // No raw opening tag remains anywhere in the joined stream text.
  EXPECT_THAT(text, Not(HasSubstr("<ravadur-enhanced-prompt>")));

  // /prompt-enhancer answers are used as they are: the request is kept verbatim.
  auto [s2, pe] = server_.post("/prompt-enhancer", prompt_enhancer_body(request).dump());
  ASSERT_EQ(s2, 200);
  EXPECT_THAT(
      pe["text"].get<std::string>(),
      HasSubstr("<ravadur-enhanced-prompt>x</ravadur-enhanced-prompt> and {original_prompt}"));
}

TEST_F(EnhancerRoutes, BadRequestsAreRefused) {
  // Each case gives the endpoint, the raw body, the expected status and a substring of the "error"
  // field in the JSON answer.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", "/prompt-enhancer", "{nodes", 400, "request body is not valid JSON"},
      {"array", "/prompt-enhancer", "[]", 400, "request body must be a JSON object"},
      {"no nodes", "/prompt-enhancer", R"({"chat_history":[]})", 400,
       "nodes must hold a text node"},
      {"node without text", "/prompt-enhancer", R"({"nodes":[{"id":0,"type":0}]})", 400,
       "nodes must hold a text node"},
      {"history not a list", "/prompt-enhancer",
       R"({"nodes":[{"text_node":{"content":"x"}}],"chat_history":"User: hi"})", 400,
       "chat_history must be an array"},
      {"history turn without content", "/prompt-enhancer",
       R"({"nodes":[{"text_node":{"content":"x"}}],"chat_history":[{"role":"user"}]})", 400,
       "chat_history[0].content must be a string"},
      {"message of wrong type", "/chat-stream", R"({"message":5})", 400,
       "message must be a string"},
      {"blob names not strings", "/chat-stream", R"({"message":"x","blobs":{"added_blobs":[1]}})",
       400, "blobs.added_blobs must hold only strings"},
      {"blobs not an object", "/chat-stream", R"({"message":"x","blobs":[]})", 400,
       "blobs must be an object"},
      {"guidelines of wrong type", "/chat-stream", R"({"message":"x","user_guidelines":1})", 400,
       "user_guidelines must be a string"},
      {"blob_names not a list", "/prompt-enhancer",
       R"({"nodes":[{"text_node":{"content":"x"}}],"blob_names":"abc"})", 400,
       "blob_names must be an array"},
      {"blob_names not strings", "/prompt-enhancer",
       R"({"nodes":[{"text_node":{"content":"x"}}],"blob_names":[3]})", 400,
       "blob_names must hold only strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = post(c.path, c.body);
    EXPECT_EQ(status, c.status);
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails is_object
    // instead of throwing.
    auto error = json::parse(body, nullptr, false);
    ASSERT_TRUE(error.is_object()) << body;
    EXPECT_THAT(error.value("error", ""), HasSubstr(c.error));
  }

  // A client made with no token is refused with 401 even though the body is valid.
  auto anonymous =
      server_.client(nullptr)->Post("/chat-stream", R"({"message":"x"})", "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

// With model settings the model rewrites; its tagged answer is taken out.
TEST(EnhancerRoutesModel, ForwardsToTheConfiguredModel) {
  // A loopback server answers chat completions with a scripted reply whose content holds one
  // tagged answer after some leading text.
  http::testing::TestServer model;
  http::testing::ScriptedReply reply;
  reply.body =
      R"({"choices":[{"message":{"content":"Sure.\n<ravadur-enhanced-prompt>\nBetter prompt.\n</ravadur-enhanced-prompt>"}}]})";
  model.reply("/v1/chat/completions", reply);

  TempDir dir;
  RunningServer server(dir.path());
  // Putting model settings on the server's context switches both endpoints from the local rewrite
  // to the model.
  server.server().context().model =
      ModelSettings{model.url() + "/v1", "model-key", "m-1", "openai"};
  json blobs = json::array({{{"path", "src/net/retry.cpp"}, {"content", kRetry}}});
  auto [up, names] = server.post("/batch-upload", json{{"blobs", blobs}}.dump());
  ASSERT_EQ(up, 200);

  auto [status, text] = server.post(
      "/prompt-enhancer",
      prompt_enhancer_body("tune retry_delay_ms",
                           json::array({{{"role", "assistant"}, {"content", "which file?"}}}),
                           names["blob_names"])
          .dump());
  ASSERT_EQ(status, 200) << text;
  // Only the trimmed content of the tag pair is answered, without the "Sure." before it.
  EXPECT_EQ(text["text"], "Better prompt.");

  auto res = server.client()->Post(
      "/chat-stream", chat_stream_body("tune retry_delay_ms", names["blob_names"]).dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The chat-stream answer carries the same content, rejoined from its pieces.
  EXPECT_EQ(stream_text(res->body), "Better prompt.");

  auto sent = model.received("/v1/chat/completions");
  // One model call per endpoint request, in the order they were sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer model-key");
  std::string first = json::parse(sent[0].body)["messages"][0]["content"];
  EXPECT_THAT(first, HasSubstr("Assistant: which file?"));
  EXPECT_THAT(first, HasSubstr("Path: src/net/retry.cpp (lines "));
  // For /prompt-enhancer the backend's own instruction wraps the request after "Instruction:",
  // with the conversation and the retrieved code before it.
  EXPECT_THAT(first, HasSubstr("Instruction:\ntune retry_delay_ms"));
  std::string second = json::parse(sent[1].body)["messages"][0]["content"];
  // For /chat-stream the client's message, template included, is forwarded as sent.
  EXPECT_THAT(second, HasSubstr("Here is my original instruction:\n\ntune retry_delay_ms"));

  // A failing model is reported, without its key.
  reply.status = 500;
  reply.body = "overloaded";
  model.reply("/v1/chat/completions", reply);
  // A model failure becomes a 502 for the caller, and no local rewrite is answered in its place;
  // this request lists no blobs, so no search runs before the call.
  auto [failed, error] = server.post("/prompt-enhancer", prompt_enhancer_body("x").dump());
  EXPECT_EQ(failed, 502);
  EXPECT_THAT(error["error"].get<std::string>(), HasSubstr("model request failed: "));
  // The whole error answer is searched, so the key may appear in no field.
  EXPECT_THAT(error.dump(), Not(HasSubstr("model-key")));
}

}  // namespace
}  // namespace korvo::backend
