#include "indexing_enhancer/indexing_enhancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/indexing.h"
#include "http/request_log.h"
#include "http/test_server.h"
#include "testing/temp_dir.h"

namespace korvo::indexing_enhancer {
namespace {

TEST(EnhancerRequestTest, PromptEnhancerBodyBytes) {
  EXPECT_EQ(build_prompt_enhancer_request("fix \"it\"", {{"user", "a"}, {"assistant", "b"}},
                                          {"b2", "a1", "b2"}),
            R"({"nodes":[{"id":0,"type":0,"text_node":{"content":"fix \"it\""}}],)"
            R"("chat_history":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
            R"("model":"claude-sonnet-4-5","mode":"CHAT","blob_names":["a1","b2"]})");
  EXPECT_EQ(build_prompt_enhancer_request("", {}, {}),
            R"({"nodes":[{"id":0,"type":0,"text_node":{"content":""}}],"chat_history":[],)"
            R"("model":"claude-sonnet-4-5","mode":"CHAT","blob_names":[]})");
}

TEST(EnhancerRequestTest, ChatStreamBodyKeysAndValues) {
  const std::string message = "the filled \"instruction\"\n";
  auto j = nlohmann::ordered_json::parse(
      build_chat_stream_request(message, "", {{"user", "x"}}, {"b2", "a1", "B0", "a1"}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              testing::ElementsAre(
                  "model", "path", "prefix", "selected_code", "suffix", "message", "chat_history",
                  "lang", "blobs", "user_guided_blobs", "context_code_exchange_request_id",
                  "external_source_ids", "disable_auto_external_sources", "user_guidelines",
                  "workspace_guidelines", "feature_detection_flags", "third_party_override",
                  "tool_definitions", "nodes", "mode", "agent_memories", "persona_type", "rules",
                  "silent", "enable_parallel_tool_use", "conversation_id", "system_prompt"));
  EXPECT_EQ(j["message"], message);
  EXPECT_EQ(j["nodes"].dump(), R"([{"id":1,"type":0,"text_node":{"content":)" +
                                   nlohmann::json(message).dump() + "}}]");
  EXPECT_EQ(j["blobs"].dump(),
            R"({"checkpoint_id":null,"added_blobs":["B0","a1","a1","b2"],"deleted_blobs":[]})");
  EXPECT_EQ(j["user_guidelines"], "");
  EXPECT_EQ(j["workspace_guidelines"], "");
  EXPECT_EQ(j["feature_detection_flags"].dump(), R"({"support_parallel_tool_use":null})");
  EXPECT_EQ(j["chat_history"].dump(), R"([{"role":"user","content":"x"}])");
  EXPECT_EQ(j["model"], "claude-sonnet-4-5");
  EXPECT_EQ(j["mode"], "CHAT");
  for (const char* k : {"path", "prefix", "selected_code", "suffix", "lang", "system_prompt",
                        "conversation_id", "silent", "persona_type", "agent_memories"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
  auto guided = nlohmann::json::parse(build_chat_stream_request("m", "in Chinese", {}, {}));
  EXPECT_EQ(guided["user_guidelines"], "in Chinese");
  EXPECT_EQ(guided["chat_history"].dump(), "[]");
  EXPECT_EQ(guided["blobs"]["added_blobs"].dump(), "[]");
}

TEST(EnhancerAnswerTest, Table) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool streaming;
    std::optional<std::string> want;
    std::string error;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"401", 401, "{\"text\":\"x\"}", false, std::nullopt, "Token invalid or expired"},
      {"403 streaming", 403, "", true, std::nullopt, "Access denied, token may be disabled"},
      {"500", 500, "boom", false, std::nullopt, "Prompt enhancer API failed: 500 - boom"},
      {"302", 302, "", true, std::nullopt, "Prompt enhancer API failed: 302 - "},
      {"text", 200, R"({"text":"better","other":1})", false, "better", ""},
      {"empty text accepted", 200, R"({"text":""})", false, "", ""},
      {"empty object", 200, "{}", false, std::nullopt, "Prompt enhancer API returned empty result"},
      {"null text", 200, R"({"text":null})", false, std::nullopt,
       "Prompt enhancer API returned empty result"},
      {"trailing characters", 200, R"({"text":"a"} x)", false, std::nullopt,
       "Failed to parse response: *"},
      {"trailing blanks fine", 200, "{\"text\":\"a\"}\n  ", false, "a", ""},
      {"not json", 200, "<html>", false, std::nullopt, "Failed to parse response: *"},
      {"empty body", 200, "", false, std::nullopt, "Failed to parse response: *"},
      {"text of wrong type", 200, R"({"text":7})", false, std::nullopt,
       "Failed to parse response: invalid type at `text`: expected a string, found number"},
      {"array", 200, R"(["a"])", false, std::nullopt, "Failed to parse response: *"},
      {"text as given", 200, R"({"text":"call codebase-retrieval"})", false,
       "call codebase-retrieval", ""},
      {"tags kept when not streaming", 200,
       R"({"text":"<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>"})", false,
       "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>", ""},
      {"stream pieces", 200, "data: {\"text\":\"Hel\"}\n\ndata: {\"text\":\"lo\"}\ndata: [DONE]\n",
       true, "Hello", ""},
      {"stream plain object", 200, R"({"text":"x"})", true, "x", ""},
      {"stream only done", 200, "data: [DONE]", true, std::nullopt, "Failed to parse response: *"},
      {"stream no data prefix and crlf", 200,
       "{\"text\":\"a\"}\r\n  {\"text\":\"b\"}  \r\n[DONE]\r\n", true, "ab", ""},
      {"stream skips stray lines", 200,
       "event: delta\ndata: {\"text\":\"a\"}\n: keep-alive\ndata: {\"nodes\":[]}\ndata: "
       "{\"text\":null}\n"
       "data: {\"text\":\"b\"}\n",
       true, "ab", ""},
      {"stream empty texts still count", 200, "data: {\"text\":\"\"}\ndata: [DONE]\n", true, "",
       ""},
      {"stream lines without text", 200, "data: {\"x\":1}\ndata: [DONE]\n", true, std::nullopt,
       "Failed to parse response: *"},
      {"stream tagged answer joined whole", 200,
       "data: {\"text\":\"Sure\\n<ravadur-enhanced-prompt kind=\\\"a\\\">  \"}\n"
       "data: {\"text\":\"Use codebase_retrieval  </ravadur-enhanced-prompt>\"}\n",
       true,
       "Sure\n<ravadur-enhanced-prompt kind=\"a\">  Use codebase_retrieval  "
       "</ravadur-enhanced-prompt>",
       ""},
      {"stream empty tag keeps all", 200,
       "data: {\"text\":\"x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>\"}\n", true,
       "x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>", ""},
      {"stream whole body without text", 200, "{}", true, std::nullopt,
       "Prompt enhancer API returned empty result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handle_response_text(c.status, c.body,
                                  c.streaming ? Route::ChatStream : Route::PromptEnhancer);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
            << r.error().message();
        EXPECT_GT(r.error().message().size(), c.error.size() - 1);  // the decoder says why
      } else {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST(EnhancerAnswerTest, HugeStreamIsJoinedWhole) {
  std::string body;
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    std::string piece = "chunk" + std::to_string(i) + " ";
    body += "data: {\"text\":\"" + piece + "\"}\n";
    want += piece;
  }
  body += "data: [DONE]\n";
  auto r = parse_streaming_response(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
}

http::testing::ScriptedReply reply(int status, std::string body) {
  http::testing::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

http::Client enhancer_client() { return http::Client::create(http::Profile::Enhancer); }

Config config_for(const std::string& base_url) {
  Config c;
  c.base_url = base_url;
  c.token = "tok-1234567890abcdef";
  return c;
}

TEST(IndexingEnhancerCallTest, BothEndpointsOverHttp) {
  http::testing::TestServer server;
  server.reply("/api/prompt-enhancer", reply(200, R"({"text":"Use codebase-retrieval"})"));
  server.reply("/api/chat-stream",
               reply(200,
                     "data: {\"text\":\"<ravadur-enhanced-prompt>A\"}\n"
                     "data: {\"text\":\"B</ravadur-enhanced-prompt>\"}\ndata: [DONE]\n"));
  http::Client client = enhancer_client();
  Config config = config_for(server.url() + "/api/");

  const std::string new_body = build_prompt_enhancer_request("p", {{"user", "u"}}, {"x"});
  const std::string old_body = build_chat_stream_request("p", "", {}, {"z", "y"});
  auto r = call_indexing_enhancer(client, config, Route::PromptEnhancer, new_body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Use codebase-retrieval");
  r = call_indexing_enhancer(client, config, Route::ChatStream, old_body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<ravadur-enhanced-prompt>AB</ravadur-enhanced-prompt>");

  auto pe = server.received("/api/prompt-enhancer");
  auto cs = server.received("/api/chat-stream");
  ASSERT_EQ(pe.size(), 1u);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(pe[0].body, new_body);
  EXPECT_EQ(cs[0].body, old_body);
  for (const auto* req : {&pe[0], &cs[0]}) {
    EXPECT_EQ(req->header("Content-Type"), "application/json");
    EXPECT_EQ(req->header("User-Agent"), "ravadur.cli/0.12.0");
    EXPECT_EQ(req->header("Authorization"), "Bearer tok-1234567890abcdef");
    EXPECT_EQ(req->header("x-request-id").value_or("").size(), 36u);
  }
  EXPECT_NE(pe[0].header("x-request-id"), cs[0].header("x-request-id"));
  EXPECT_EQ(pe[0].header("x-request-session-id"), cs[0].header("x-request-session-id"));
  EXPECT_EQ(pe[0].header("x-request-session-id"),
            http::get_session_id(http::SessionKind::PromptEnhancer));
}

TEST(IndexingEnhancerCallTest, FailuresAreReportedNotThrown) {
  http::Client client = enhancer_client();
  std::string dead;
  {
    http::testing::TestServer gone;
    dead = gone.url();
  }
  auto r = call_indexing_enhancer(client, config_for(dead), Route::PromptEnhancer, "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Request failed: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("Request failed: ").size());

  http::testing::TestServer server;
  server.reply("/chat-stream", reply(401, "no"));
  r = call_indexing_enhancer(client, config_for(server.url()), Route::ChatStream, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Token invalid or expired");
}

// With the request log on, the exchange is recorded but the token is not,
// not even in masked form.
TEST(IndexingEnhancerCallTest, RequestLogNeverSeesTheToken) {
  TempDir tmp("enhance-log");
  const std::filesystem::path& dir = tmp.path();
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  http::request_log::override_enabled_for_testing(true);

  http::testing::TestServer server;
  server.reply("/prompt-enhancer", reply(200, R"({"text":"done"})"));
  http::Client client = enhancer_client();
  auto r = call_indexing_enhancer(client, config_for(server.url()), Route::PromptEnhancer,
                                  build_prompt_enhancer_request("p", {}, {}));

  http::request_log::override_enabled_for_testing(std::nullopt);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().message();

  std::ifstream in(dir / ".korvod" / "http_requests.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  EXPECT_NE(log.find("POST " + server.url() + "/prompt-enhancer"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: Bearer <red...ted>\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Status: 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-"), std::string::npos) << log;
  EXPECT_EQ(log.find("cdef"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvo::indexing_enhancer
