/*
 * Tests the model client from settings through to reply text. It checks how model_target picks the
 * provider, request URL and model; the exact request body for each provider; and how reply text is
 * pulled out, or refused, for each answer shape. The round-trip tests go through FakeProvider, a
 * loopback httplib server on its own thread that records the last request and answers with
 * whatever status and body the test scripted. They check the path and key header each provider
 * receives, and that failure messages name the provider and never carry the token, even when the
 * provider's body echoes it.
 */
#include "backend/agent_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The ModelSettings fields are given in the order base_url, token, model, endpoint.
TEST(AgentModelTarget, ChosenFromTheSettings) {
  struct Case {
    ModelSettings settings;
    bool configured;
    ModelProvider provider;
    const char* url;
    const char* model;
  };
  const Case cases[] = {
      {{"", "t", "", ""}, false, {}, "", ""},
      {{"https://m.test", "  ", "", "claude"}, false, {}, "", ""},
      {{"https://m.test/v1/", "t", "", "Claude "},
       true,
       ModelProvider::Claude,
       "https://m.test/v1/messages",
       "claude-sonnet-4-5-20250929"},
      {{"https://m.test", "t", " my-model ", "openai"},
       true,
       ModelProvider::OpenAI,
       "https://m.test/v1/chat/completions",
       "my-model"},
      {{"https://m.test/v1beta", "t", "", "gemini"},
       true,
       ModelProvider::Gemini,
       "https://m.test/v1beta/models/gemini-3-flash-preview:generateContent",
       "gemini-3-flash-preview"},
      // Any other endpoint (or none) speaks the chat completions API.
      {{"http://127.0.0.1:9/api/v1", "t", "local", ""},
       true,
       ModelProvider::OpenAI,
       "http://127.0.0.1:9/api/v1/chat/completions",
       "local"},
      {{"https://m.test/v1/v1", "t", "m", "new"},
       true,
       ModelProvider::OpenAI,
       "https://m.test/v1/v1/chat/completions",
       "m"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the trace labels each failure with its base URL and endpoint.
    SCOPED_TRACE(c.settings.base_url + " " + c.settings.endpoint);
    auto target = model_target(c.settings);
    // ASSERT returns from the whole test, so a wrong configured flag ends the loop before an empty
    // optional could be dereferenced.
    ASSERT_EQ(target.has_value(), c.configured);
    // An unconfigured case has no target fields to compare.
    if (!target) continue;
    EXPECT_EQ(target->provider, c.provider);
    EXPECT_EQ(target->url, c.url);
    EXPECT_EQ(target->model, c.model);
  }
}

// The bodies are compared as exact strings, so key order matters. Claude puts max_tokens before
// messages and OpenAI puts it after. Gemini sends no model field, since its model travels in the
// URL. The first case also checks that quotes in the prompt are escaped.
TEST(AgentModelBody, EachProviderShape) {
  ModelTarget t{ModelProvider::Claude, "u", "k", "m"};
  EXPECT_EQ(model_request_body(t, "hi \"x\""),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"hi \"x\""}]})");
  t.provider = ModelProvider::OpenAI;
  EXPECT_EQ(model_request_body(t, "hi"),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4096})");
  t.provider = ModelProvider::Gemini;
  EXPECT_EQ(model_request_body(t, "hi"), R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
                                         R"("generationConfig":{"maxOutputTokens":4096}})");
}

// Claude's text is the text blocks joined in order with other block types skipped, so "a" and "b"
// give "ab". An OpenAI null content and an empty choices list both fail. A Gemini part without
// text placed ahead of the text part fails rather than being skipped.
TEST(AgentModelReply, TextOrAClearFailure) {
  struct Case {
    ModelProvider provider;
    const char* body;
    // A null text marks a case in which model_reply_text must fail.
    const char* text;  // nullptr: must fail
  };
  const Case cases[] = {
      {ModelProvider::Claude,
       R"({"content":[{"type":"tool_use"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       "ab"},
      {ModelProvider::Claude, R"({"content":[]})", nullptr},
      {ModelProvider::Claude, R"({"id":"x"})", nullptr},
      {ModelProvider::OpenAI, R"({"choices":[{"message":{"content":"plan"}}]})", "plan"},
      {ModelProvider::OpenAI, R"({"choices":[{"message":{"content":null}}]})", nullptr},
      {ModelProvider::OpenAI, R"({"choices":[]})", nullptr},
      {ModelProvider::Gemini, R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g"},
      {ModelProvider::Gemini, R"({"candidates":[{"content":{"parts":[{},{"text":"g"}]}}]})",
       nullptr},
      {ModelProvider::Gemini, "<html>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = model_reply_text(c.provider, c.body);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r);
      // Every failure has to name its provider, so a caller can tell which API rejected the
      // answer.
      EXPECT_THAT(r.error().message(), HasSubstr(std::string(provider_name(c.provider))));
    }
  }
}

// A loopback model provider that records the last request and answers with
// a scripted status and body.
class FakeProvider {
 public:
  FakeProvider() {
    // The handler matches every path, so one server serves the Claude, OpenAI and Gemini paths
    // alike.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test calls answer() and last() from its
      // own thread, so mu_ guards last_, status_ and body_.
      std::lock_guard lock(mu_);
      last_ = req;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding to a free loopback port happens before the thread starts, so url() is valid as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread; the constructor then waits for
    // is_running so the first request cannot arrive too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeProvider() {
    // stop makes listen_after_bind return, without which join would wait forever.
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  httplib::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The URL carries no path, so model_target appends the provider's suffix and API path to it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  httplib::Request last_;
  int status_ = 200;
  std::string body_;
};

TEST(AgentModelCall, SendsTheProviderHeadersAndReadsTheReply) {
  FakeProvider provider;
  struct Case {
    const char* endpoint;
    const char* reply;
    const char* path;
    const char* key_header;
    const char* key_value;
  };
  const Case cases[] = {
      {"claude", R"({"content":[{"type":"text","text":"ok"}]})", "/v1/messages", "x-api-key",
       "sekret"},
      {"openai", R"({"choices":[{"message":{"content":"ok"}}]})", "/v1/chat/completions",
       "Authorization", "Bearer sekret"},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})",
       "/v1beta/models/m:generateContent", "x-goog-api-key", "sekret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // One FakeProvider serves all three cases, so each case scripts its own reply before making
    // its call.
    provider.answer(200, c.reply);
    auto target = model_target({provider.url(), "sekret", "m", c.endpoint});
    ASSERT_TRUE(target);
    auto reply = ask_model(*target, "the prompt");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, "ok");
    auto req = provider.last();
    EXPECT_EQ(req.path, c.path);
    // Each provider expects the key in a different header: x-api-key for Claude, an Authorization
    // Bearer value for OpenAI, and x-goog-api-key for Gemini.
    EXPECT_EQ(req.get_header_value(c.key_header), c.key_value);
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    EXPECT_THAT(req.body, HasSubstr("the prompt"));
  }
}

TEST(AgentModelCall, FailuresNameTheProviderAndHideTheKey) {
  FakeProvider provider;
  auto target = model_target({provider.url(), "sekret", "m", "openai"});
  ASSERT_TRUE(target);
  // The 401 body contains the token itself, which shows that the message hides it even when the
  // provider echoes it. The 200 with "{}" covers a successful status that carries no text.
  const std::pair<int, const char*> answers[] = {
      {401, "bad key sekret"}, {429, "slow down"}, {200, "{}"}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(status);
    provider.answer(status, body);
    auto r = ask_model(*target, "p");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("OpenAI"));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("sekret")));
  }
  provider.answer(429, "slow down");
  // A non-200 answer reads as the provider name, "answered", the status, then the provider's body.
  EXPECT_EQ(ask_model(*target, "p").error().message(), "OpenAI answered 429: slow down");

  // Nothing is expected to listen on loopback port 1, so this exercises a transport failure; the
  // 5-second timeout bounds the wait if the connection hangs instead of being refused.
  auto gone = model_target({"http://127.0.0.1:1", "sekret", "m", "claude"});
  auto r = ask_model(*gone, "p", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // A transport failure is worded "request failed: ", which sets it apart from "answered
  // <status>".
  EXPECT_THAT(r.error().message(), HasSubstr("Claude request failed: "));
}

}  // namespace
}  // namespace korvo::backend
