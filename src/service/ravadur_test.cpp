/*
 * Pins the indexing-service enhancer to exact behaviour. The tests check the byte-exact
 * /prompt-enhancer body, the key order and fixed values of the /chat-stream body, and
 * handle_response_text over a table of statuses, bodies and stream shapes. The last test makes
 * sure a very long stream is joined in full.
 */
#include "service/ravadur.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvo::service {
namespace {

TEST(EnhancerRequestTest, PromptEnhancerBodyBytes) {
  // The quote in the prompt is escaped in the JSON. "User:" lines become role "user" and "AI:"
  // lines become role "assistant", with the prefix and its following space removed.
  EXPECT_EQ(build_prompt_enhancer_request("fix \"it\"", "User: a\nAI: b"),
            R"({"nodes":[{"id":0,"type":0,"text_node":{"content":"fix \"it\""}}],)"
            R"("chat_history":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],)"
            R"("model":"claude-sonnet-4-5","mode":"CHAT"})");
  // Empty inputs still produce one text node with empty content and an empty chat_history array.
  EXPECT_EQ(build_prompt_enhancer_request("", ""),
            R"({"nodes":[{"id":0,"type":0,"text_node":{"content":""}}],"chat_history":[],)"
            R"("model":"claude-sonnet-4-5","mode":"CHAT"})");
}

TEST(EnhancerRequestTest, ChatStreamBodyKeysAndValues) {
  // The blob names include a duplicate and mixed case, so the test can show how sorting and
  // repeats are handled in added_blobs.
  auto body = build_chat_stream_request("tidy up", "User: x", {"b2", "a1", "B0", "a1"});
  ASSERT_TRUE(body);
  // ordered_json keeps the keys in document order, which the key-order check below depends on.
  auto j = nlohmann::ordered_json::parse(*body);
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
  std::string message = *render_enhance_prompt("tidy up");
  EXPECT_EQ(j["message"], message);
  EXPECT_EQ(j["nodes"].dump(),
            R"([{"id":1,"type":0,"text_node":{"content":)" + nlohmann::json(message).dump() + "}}]");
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
  // No Chinese reply request in the message: the guideline carries the language.
  auto zh = build_chat_stream_request("\u4FEE\u590D\u8FD9\u4E2A", "", {});
  ASSERT_TRUE(zh);
  // Plain json is enough here because only values are read, not key order.
  auto jz = nlohmann::json::parse(*zh);
  EXPECT_EQ(jz["user_guidelines"],
            "Please respond in Chinese (Simplified Chinese). \u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002");
  // The prompt is appended to the rendered message after a blank line, unchanged.
  EXPECT_TRUE(jz["message"].get<std::string>().ends_with("\n\n\u4FEE\u590D\u8FD9\u4E2A"));
  EXPECT_EQ(jz["blobs"]["added_blobs"].dump(), "[]");
}

// Each row runs handle_response_text once. A status other than 200 fails before the body is read,
// as with 401 and a valid body. Tags are extracted only when streaming. Both "codebase-retrieval"
// and "codebase_retrieval" become "search_context". Stream lines that are not text objects are
// skipped, empty texts still count, and an empty tag body keeps the whole text.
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
      {"tool names replaced", 200, R"({"text":"call codebase-retrieval"})", false,
       "call search_context", ""},
      {"tags kept when not streaming", 200,
       R"({"text":"<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>"})", false,
       "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>", ""},
      {"stream pieces", 200,
       "data: {\"text\":\"Hel\"}\n\ndata: {\"text\":\"lo\"}\ndata: [DONE]\n", true, "Hello", ""},
      {"stream plain object", 200, R"({"text":"x"})", true, "x", ""},
      {"stream only done", 200, "data: [DONE]", true, std::nullopt,
       "Failed to parse response: *"},
      {"stream no data prefix and crlf", 200, "{\"text\":\"a\"}\r\n  {\"text\":\"b\"}  \r\n[DONE]\r\n",
       true, "ab", ""},
      {"stream skips stray lines", 200,
       "event: delta\ndata: {\"text\":\"a\"}\n: keep-alive\ndata: {\"nodes\":[]}\ndata: {\"text\":null}\n"
       "data: {\"text\":\"b\"}\n",
       true, "ab", ""},
      {"stream empty texts still count", 200, "data: {\"text\":\"\"}\ndata: [DONE]\n", true, "", ""},
      {"stream lines without text", 200, "data: {\"x\":1}\ndata: [DONE]\n", true, std::nullopt,
       "Failed to parse response: *"},
      {"stream tagged answer", 200,
       "data: {\"text\":\"Sure\\n<ravadur-enhanced-prompt kind=\\\"a\\\">  \"}\n"
       "data: {\"text\":\"Use codebase_retrieval  </ravadur-enhanced-prompt>\"}\n",
       true, "Use search_context", ""},
      {"stream empty tag keeps all", 200,
       "data: {\"text\":\"x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>\"}\n", true,
       "x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>", ""},
      {"stream whole body without text", 200, "{}", true, std::nullopt,
       "Prompt enhancer API returned empty result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handle_response_text(c.status, c.body, c.streaming);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      // The streamed value is printed only when the assertion fails, which is exactly when r holds
      // a value.
      ASSERT_FALSE(r) << *r;
      if (c.error.ends_with('*')) {
        // For a "*" row, the message must start with the part before the star.
        EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 1)))
            << r.error().message();
        EXPECT_GT(r.error().message().size(), c.error.size() - 1);  // the decoder says why
      } else {
        // Rows without a star must match the message exactly.
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

// 20000 data lines, each with a distinct numbered piece, check that nothing is dropped or
// reordered when a long stream is joined.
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

}  // namespace
}  // namespace korvo::service
