// The Claude, OpenAI and Gemini clients against loopback servers that answer
// in each provider's shape.
#include "providers/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.h"
#include "testing/env.h"

namespace korvo::providers {
namespace {

using http::testing::RawServer;
using http::testing::ScriptedReply;
using http::testing::TestServer;

using Provider = ModelProvider;

// Gives the path each client posts to. The Gemini path embeds the model "m-1", which the Gemini
// calls against a live server configure; any other model would miss the scripted reply.
std::string path_of(Provider p) {
  switch (p) {
    case Provider::Claude:
      return "/v1/messages";
    case Provider::OpenAI:
      return "/v1/chat/completions";
    case Provider::Gemini:
      return "/v1beta/models/m-1:generateContent";
  }
  return "";
}

// Display names that open each message checked below. They are used to build expected prefixes and
// trace labels.
const char* name_of(Provider p) {
  switch (p) {
    case Provider::Claude:
      return "Claude";
    case Provider::OpenAI:
      return "OpenAI";
    case Provider::Gemini:
      return "Gemini";
  }
  return "";
}

// An answer carrying `text` in the provider's shape.
std::string answer_with(Provider p, const std::string& text) {
  // Dumping through a json value escapes quotes, newlines and control characters. This lets any
  // text, including a key or a multi-megabyte string, be spliced into the raw template as a valid
  // JSON string.
  nlohmann::json t = text;
  switch (p) {
    case Provider::Claude:
      return R"({"content":[{"type":"text","text":)" + t.dump() + "}]}";
    case Provider::OpenAI:
      return R"({"choices":[{"message":{"content":)" + t.dump() + "}}]}";
    case Provider::Gemini:
      return R"({"candidates":[{"content":{"parts":[{"text":)" + t.dump() + "}]}}]}";
  }
  return "";
}

// Only status and body are set here. Callers that need a content type, a dropped connection or a
// delay adjust the returned reply themselves.
ScriptedReply answer(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// This is the client the calls below share; TransportFailures also builds its own client with a
// 200 ms timeout.
http::Client enhancer_client() { return http::Client::create(http::Profile::Enhancer); }

TEST(ProviderUrlTest, Table) {
  struct Case {
    const char* base;
    const char* claude;
    const char* openai;
  } cases[] = {
      {"https://h", "https://h/v1/messages", "https://h/v1/chat/completions"},
      {"https://h/v1/", "https://h/v1/messages", "https://h/v1/chat/completions"},
      {"https://h/v1///", "https://h/v1/messages", "https://h/v1/chat/completions"},
      {"https://h/v1/v1", "https://h/v1/v1/messages", "https://h/v1/v1/chat/completions"},
      {"https://h/V1", "https://h/V1/v1/messages", "https://h/V1/v1/chat/completions"},
      {"https://h/api/v1beta", "https://h/api/v1beta/v1/messages",
       "https://h/api/v1beta/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(build_claude_url(c.base), c.claude);
    EXPECT_EQ(build_openai_url(c.base), c.openai);
  }
  // Gemini strips "/v1beta" rather than "/v1", so a "/v1" base keeps it and gains "/v1beta". The
  // model is inserted unescaped, slash and space included.
  EXPECT_EQ(build_gemini_url("https://g/v1beta", "gemini-3-flash-preview"),
            "https://g/v1beta/models/gemini-3-flash-preview:generateContent");
  EXPECT_EQ(build_gemini_url("https://g/v1beta//", "m"),
            "https://g/v1beta/models/m:generateContent");
  EXPECT_EQ(build_gemini_url("https://g/v1", "m"), "https://g/v1/v1beta/models/m:generateContent");
  EXPECT_EQ(build_gemini_url("https://g", "a/b c"),
            "https://g/v1beta/models/a/b c:generateContent");
}

// Exact string comparison pins the key order. Claude puts max_tokens before messages, OpenAI after
// them, and Gemini wraps text in parts and renames the assistant role to "model". A newline inside
// content appears as the JSON escape \n.
TEST(ProviderBodyTest, ConversationRolesAndKeyOrder) {
  ThirdPartyConfig s{"https://h", "k", "m-1"};
  const std::vector<ChatMessage> history = {{"user", "hi"}, {"assistant", "hello\nthere"}};
  EXPECT_EQ(build_claude_body(s, "P", history),
            R"({"model":"m-1","max_tokens":4096,"messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"hello\nthere"},{"role":"user","content":"P"}]})");
  EXPECT_EQ(build_openai_body(s, "P", history),
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":"hello\nthere"},{"role":"user","content":"P"}],)"
            R"("max_tokens":4096})");
  EXPECT_EQ(
      build_gemini_body("P", history),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"model","parts":[{"text":"hello\nthere"}]},)"
      R"({"role":"user","parts":[{"text":"P"}]}],"generationConfig":{"maxOutputTokens":4096}})");
  // Invalid UTF-8 in a prompt is replaced, not thrown on.
  EXPECT_NO_THROW(build_claude_body(s, "bad \xff byte", {}));
}

// Every provider, through real HTTP: what an answer (or its absence) becomes.
TEST(ProviderCallTest, AnswerTable) {
  // A set want means the call must succeed with exactly that text. Otherwise error is the full
  // expected message, including any relayed body after " - ".
  struct Case {
    const char* name;
    Provider provider;
    int status;
    std::string body;
    std::optional<std::string> want;  // the enhanced prompt, or nullopt for an error
    std::string error;                // the whole error message
  } cases[] = {
      {"claude tool use and two texts", Provider::Claude, 200,
       R"({"id":"x","content":[{"type":"text","text":"Add "},{"type":"tool_use","id":"t","input":{}},)"
       R"({"type":"text","text":"tests."}]})",
       "Add tests.", ""},
      {"claude empty content", Provider::Claude, 200, R"({"content":[]})", std::nullopt,
       "Claude API returned empty response"},
      {"claude only empty texts", Provider::Claude, 200,
       R"({"content":[{"type":"text","text":""},{"type":"text"}]})", std::nullopt,
       "Claude API returned empty response"},
      {"claude no content key", Provider::Claude, 200, R"({"type":"message"})", std::nullopt,
       R"(Failed to parse Claude response: missing field `content` - {"type":"message"})"},
      {"claude block without type", Provider::Claude, 200, R"({"content":[{"text":"a"}]})",
       std::nullopt,
       R"(Failed to parse Claude response: missing field `type` at `content[0]` - {"content":[{"text":"a"}]})"},
      {"claude 429", Provider::Claude, 429, "slow down", std::nullopt,
       "Claude API failed: 429 Too Many Requests - slow down"},
      {"claude 401", Provider::Claude, 401, "{}", std::nullopt,
       "Claude API key invalid or expired"},
      {"claude 500 empty body", Provider::Claude, 500, "", std::nullopt,
       "Claude API failed: 500 Internal Server Error - "},
      {"openai empty choices", Provider::OpenAI, 200, R"({"choices":[]})", std::nullopt,
       "OpenAI API returned empty response"},
      {"openai empty content accepted", Provider::OpenAI, 200,
       R"({"choices":[{"message":{"content":""}}]})", "", ""},
      {"openai null content", Provider::OpenAI, 200,
       R"({"choices":[{"message":{"content":null}}]})", std::nullopt,
       "OpenAI API returned empty response"},
      {"openai choice without message", Provider::OpenAI, 200, R"({"choices":[{"index":0}]})",
       std::nullopt,
       R"(Failed to parse OpenAI response: missing field `message` at `choices[0]` - {"choices":[{"index":0}]})"},
      {"openai content of wrong type", Provider::OpenAI, 200,
       R"({"choices":[{"message":{"content":5}}]})", std::nullopt,
       "Failed to parse OpenAI response: invalid type at `choices[0].message.content`: expected a "
       R"(string, found number - {"choices":[{"message":{"content":5}}]})"},
      {"openai 403", Provider::OpenAI, 403, "", std::nullopt,
       "OpenAI access denied, API key may be disabled"},
      {"gemini first part without text", Provider::Gemini, 200,
       R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":"later"}]}}]})",
       std::nullopt, "Gemini API returned empty response"},
      {"gemini no candidates", Provider::Gemini, 200, R"({"candidates":[]})", std::nullopt,
       "Gemini API returned empty response"},
      {"gemini no parts", Provider::Gemini, 200, R"({"candidates":[{"content":{"parts":[]}}]})",
       std::nullopt, "Gemini API returned empty response"},
      {"gemini candidate without content", Provider::Gemini, 200,
       R"({"candidates":[{"finishReason":"SAFETY"}]})", std::nullopt,
       R"(Failed to parse Gemini response: missing field `content` at `candidates[0]` - {"candidates":[{"finishReason":"SAFETY"}]})"},
      {"gemini 403", Provider::Gemini, 403, "no", std::nullopt,
       "Gemini access denied, API key may be disabled"},
      {"gemini empty text accepted", Provider::Gemini, 200, answer_with(Provider::Gemini, ""), "",
       ""},
      {"tags and tool names pass through", Provider::Gemini, 200,
       answer_with(Provider::Gemini,
                   "Here:\n<ravadur-enhanced-prompt>\nUse codebase-retrieval.\n"
                   "</ravadur-enhanced-prompt>"),
       "Here:\n<ravadur-enhanced-prompt>\nUse codebase-retrieval.\n</ravadur-enhanced-prompt>", ""},
      {"blanks kept", Provider::OpenAI, 200, answer_with(Provider::OpenAI, "  plain  "),
       "  plain  ", ""},
      {"array instead of object", Provider::Claude, 200, "[]", std::nullopt,
       "Failed to parse Claude response: invalid type at `.`: expected an object, found array - "
       "[]"},
  };

  // One server serves all cases. Before each call, reply() scripts the answer for the case's path.
  TestServer server;
  http::Client client = enhancer_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(path_of(c.provider), answer(c.status, c.body));
    // The Claude and OpenAI bases end in "/v1" and the Gemini base in "/v1beta/". The request
    // therefore reaches path_of's path only if the client strips the version segment before
    // appending it.
    ThirdPartyConfig s{server.url() + (c.provider == Provider::Gemini ? "/v1beta/" : "/v1"), "key",
                       "m-1"};
    // No history and a fixed prompt are used: these cases exercise only how an answer, or a failed
    // status, is read.
    auto r = call_provider(c.provider, client, s, "fix it", {});
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      // The message after ASSERT_FALSE is evaluated only when the assertion fails, that is, when r
      // holds a value, so *r is never a dereference of an error.
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A non-JSON 200 answer must give a message that names the provider and ends with the body as
// received. The parser's own text in the middle is not pinned. These bases have no version
// segment, so the clients only append their paths.
TEST(ProviderCallTest, NonJsonAnswerNamesProviderAndBody) {
  TestServer server;
  http::Client client = enhancer_client();
  for (Provider p : {Provider::Claude, Provider::OpenAI, Provider::Gemini}) {
    SCOPED_TRACE(name_of(p));
    ScriptedReply html = answer(200, "<html>oops</html>");
    // The HTML content type does not stop the answer from reaching the JSON reader: the expected
    // failure is a parse failure, not a status one.
    html.content_type = "text/html";
    server.reply(path_of(p), html);
    auto r = call_provider(p, client, {server.url(), "k", "m-1"}, "x", {});
    ASSERT_FALSE(r);
    std::string prefix = std::string("Failed to parse ") + name_of(p) + " response: ";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" - <html>oops</html>")) << r.error().message();
  }
}

// Some providers echo the request, headers included, in an error answer; the
// key never reaches the enhancement's result or error text.
TEST(ProviderCallTest, TheKeyIsRedactedFromEverythingRelayed) {
  // At 24 bytes this key is well above kMinRedactedSecret (8), so each occurrence must be
  // replaced.
  const std::string key = "sk-live-0123456789abcdef";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* expected;
  } cases[] = {
      {"bad status", 400, "rejected header x-api-key: " + key,
       "rejected header x-api-key: <redacted>"},
      {"undecodable answer", 200, "<p>Authorization: Bearer " + key + "</p>",
       "<p>Authorization: Bearer <redacted></p>"},
  };
  TestServer server;
  http::Client client = enhancer_client();
  // Each provider is tried on two relaying paths: a 400 body relayed through the status message,
  // and a 200 non-JSON body relayed through the parse message.
  for (Provider p : {Provider::Claude, Provider::OpenAI, Provider::Gemini}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(p)) + ": " + c.name);
      server.reply(path_of(p), answer(c.status, c.body));
      auto r = call_provider(p, client, {server.url(), key, "m-1"}, "x", {});
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.expected));
      // HasSubstr alone would also pass if another copy of the key remained, so the whole message
      // is searched for the raw key as well.
      EXPECT_EQ(r.error().message().find(key), std::string::npos) << r.error().message();
    }
    // Success redacts too: send_provider_request redacts the body before it is parsed, so an
    // answer text echoing the key comes back with the marker.
    SCOPED_TRACE(std::string(name_of(p)) + ": answer text");
    server.reply(path_of(p), answer(200, answer_with(p, "use key " + key)));
    auto r = call_provider(p, client, {server.url(), key, "m-1"}, "x", {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "use key <redacted>");
  }
}

TEST(ProviderCallTest, RequestsCarryHeadersPromptAndConversation) {
  TestServer server;
  http::Client client = enhancer_client();
  const std::vector<ChatMessage> history = {{"user", "earlier"}, {"assistant", "reply"}};
  // The non-ASCII characters in this prompt must arrive unchanged inside the JSON body.
  const std::string prompt = "P \u4FEE\u590D";

  for (Provider p : {Provider::Claude, Provider::OpenAI, Provider::Gemini}) {
    SCOPED_TRACE(name_of(p));
    server.reply(path_of(p), answer(200, answer_with(p, "ok")));
    auto r = call_provider(p, client, {server.url(), "sek-ret", "m-1"}, prompt, history);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "ok");

    // Exactly one request per call is expected, since the clients never retry.
    auto got = server.received(path_of(p));
    ASSERT_EQ(got.size(), 1u);
    const auto& req = got[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The enhancer client sends no User-Agent header at all.
    EXPECT_EQ(req.header("User-Agent"), std::nullopt);
    auto body = nlohmann::json::parse(req.body);
    const std::string& expected_prompt = prompt;  // sent as given
    switch (p) {
      case Provider::Claude:
        EXPECT_EQ(req.header("x-api-key"), "sek-ret");
        EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(req.header("Authorization"), std::nullopt);
        // Two history messages plus the prompt make three entries, in order, with the prompt last
        // at index 2.
        EXPECT_EQ(body["messages"].size(), 3u);
        EXPECT_EQ(body["messages"][1]["role"], "assistant");
        EXPECT_EQ(body["messages"][2]["content"], expected_prompt);
        break;
      case Provider::OpenAI:
        EXPECT_EQ(req.header("Authorization"), "Bearer sek-ret");
        EXPECT_EQ(body["messages"][2]["role"], "user");
        EXPECT_EQ(body["messages"][2]["content"], expected_prompt);
        break;
      case Provider::Gemini:
        EXPECT_EQ(req.header("x-goog-api-key"), "sek-ret");
        // Gemini's assistant turn carries the role "model", and the prompt sits in the parts of
        // the third entry.
        EXPECT_EQ(body["contents"][1]["role"], "model");
        EXPECT_EQ(body["contents"][2]["parts"][0]["text"], expected_prompt);
        break;
    }
  }
}

// The raw server records the request bytes as sent and answers with a fixed Claude reply; its
// Content-Length of 40 is the exact length of that body. Only the three headers the Claude client
// sets are compared, so headers added by the HTTP layer are ignored.
TEST(ProviderCallTest, HeaderOrderOnTheWire) {
  RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
      "Connection: close\r\n\r\n{\"content\":[{\"type\":\"text\",\"text\":\"k\"}]}");
  http::Client client = enhancer_client();
  auto r = call_provider(Provider::Claude, client, {server.url(), "tok", "m"}, "x", {});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  std::vector<std::string> ours;
  for (const auto& [name, value] : RawServer::header_lines(server.requests()[0])) {
    if (name == "Content-Type" || name == "x-api-key" || name == "anthropic-version") {
      ours.push_back(name);
    }
  }
  // The expected order is the order of the header list built for the request.
  EXPECT_THAT(ours, testing::ElementsAre("Content-Type", "x-api-key", "anthropic-version"));
}

// Three ways of getting no answer: a dropped connection, a refused connection and a timeout. Each
// must surface with the provider's "API request failed: " prefix.
TEST(ProviderCallTest, TransportFailures) {
  http::Client client = enhancer_client();
  {
    TestServer server;
    ScriptedReply drop;
    drop.drop = true;
    server.reply("/v1/messages", drop);
    auto r = call_provider(Provider::Claude, client, {server.url(), "k", "m"}, "x", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Claude API request failed: "))
        << r.error().message();
  }
  {
    // Nothing listens on a port that a server just gave up.
    std::string dead;
    {
      TestServer gone;
      dead = gone.url();
    }
    auto r = call_provider(Provider::Gemini, client, {dead, "k", "m"}, "x", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Gemini API request failed: "))
        << r.error().message();
  }
  {
    // A 200 ms client timeout against a reply delayed by 5 s makes the client give up first, so
    // the scripted body never matters.
    http::Client slow = http::Client::create(std::chrono::milliseconds(200), "");
    TestServer server;
    ScriptedReply late = answer(200, "{}");
    late.delay = std::chrono::seconds(5);
    server.reply("/v1/chat/completions", late);
    auto r = call_provider(Provider::OpenAI, slow, {server.url(), "k", "m"}, "x", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("OpenAI API request failed: "))
        << r.error().message();
  }
}

TEST(ProviderCallTest, HugeAnswers) {
  TestServer server;
  http::Client client = enhancer_client();
  // A large but acceptable answer passes through whole.
  std::string big(3 << 20, 'a');
  server.reply("/v1/messages", answer(200, answer_with(Provider::Claude, big)));
  auto r = call_provider(Provider::Claude, client, {server.url(), "k", "m"}, "x", {});
  // The message is cut to 200 characters so that a failure does not print megabytes.
  ASSERT_TRUE(r) << r.error().message().substr(0, 200);
  EXPECT_EQ(r->size(), big.size());

  // Past the client's cap the answer is refused as a transport failure.
  client.set_max_body_bytes(1 << 20);
  r = call_provider(Provider::Claude, client, {server.url(), "k", "m"}, "x", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Claude API request failed: "))
      << r.error().message().substr(0, 200);
}

// Matches are found left to right without overlap, so back-to-back copies each become the marker.
// A secret shorter than 8 bytes, including the empty one, leaves the text unchanged, and an empty
// text stays empty.
TEST(RedactSecretTest, Table) {
  struct Case {
    const char* text;
    const char* secret;
    const char* want;
  } cases[] = {
      {"key sk-12345678 and sk-12345678.", "sk-12345678", "key <redacted> and <redacted>."},
      {"sk-12345678sk-12345678", "sk-12345678", "<redacted><redacted>"},
      {"no secret here", "sk-12345678", "no secret here"},
      {"partial sk-1234567 stays", "sk-12345678", "partial sk-1234567 stays"},
      {"empty secret", "", "empty secret"},
      {"too short to be a key: k", "k", "too short to be a key: k"},
      {"", "sk-12345678", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_secret(c.text, c.secret), c.want);
  }
}

TEST(ThirdPartyConfigTest, RequiredVariablesAndDefaults) {
  // All three variables start unset, so the first call must fail on the base URL.
  ScopedEnv base("PROMPT_ENHANCER_BASE_URL", std::nullopt);
  ScopedEnv token("PROMPT_ENHANCER_TOKEN", std::nullopt);
  ScopedEnv model("PROMPT_ENHANCER_MODEL", std::nullopt);

  auto r = get_third_party_config(ModelProvider::Claude);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "PROMPT_ENHANCER_BASE_URL environment variable is required for 'claude' endpoint");

  // A value of only spaces is blank after trimming and counts as unset.
  base.set("   ");
  r = get_third_party_config(ModelProvider::Claude);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "PROMPT_ENHANCER_BASE_URL environment variable is required for 'claude' endpoint");

  // The base URL is checked before the token, so once the base is set the token error appears,
  // here with the provider's name "gemini".
  base.set(" https://api.example.com/x/// ");
  r = get_third_party_config(ModelProvider::Gemini);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "PROMPT_ENHANCER_TOKEN environment variable is required for 'gemini' endpoint");

  // Trimming removes newlines and tabs as well. A model that is only blanks falls back to each
  // provider's default, and the base loses its surrounding spaces and all three trailing slashes.
  token.set("  sk-secret\n");
  model.set(" \t ");
  struct Case {
    ModelProvider provider;
    const char* model;
  } defaults[] = {
      {ModelProvider::Claude, "claude-sonnet-4-5-20250929"},
      {ModelProvider::OpenAI, "gpt-5.2-codex"},
      {ModelProvider::Gemini, "gemini-3-flash-preview"},
  };
  for (const auto& c : defaults) {
    SCOPED_TRACE(settings_name(c.provider));
    auto s = get_third_party_config(c.provider);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->base_url, "https://api.example.com/x");
    EXPECT_EQ(s->token, "sk-secret");
    EXPECT_EQ(s->model, c.model);
  }

  // A set model is trimmed and then replaces the default.
  model.set("  my-model ");
  auto s = get_third_party_config(ModelProvider::OpenAI);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model, "my-model");
}

}  // namespace
}  // namespace korvo::providers
