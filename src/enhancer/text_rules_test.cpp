/*
 * Unit tests for the text rules, mostly table-driven, with SCOPED_TRACE naming each failing case.
 * They pin endpoint selection from text and from the environment, and the thresholds of the
 * Chinese test. They also cover conversation parsing, the exact shape of the fixed template,
 * placeholder filling, tag extraction and tool-name replacement. Finally they check the JSON
 * bodies for the indexing endpoints and what each backend's answer becomes. The environment test
 * uses ScopedEnv to change KORVO_ENHANCER_ENDPOINT between calls.
 */
#include "enhancer/text_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testing/env.h"

namespace korvo::enhancer {
namespace {

using testing::ElementsAre;

// Trimming covers Unicode blanks and case is ignored, but the whole name must match. "claude-3"
// and a space inside the name both fall back to New.
TEST(EnhancerEndpointTest, SelectionFromText) {
  struct Case {
    const char* text;
    EnhancerEndpoint want;
  } cases[] = {
      {"old", EnhancerEndpoint::Old},
      {"  Claude \t", EnhancerEndpoint::Claude},
      {"OPENAI", EnhancerEndpoint::OpenAI},
      {"\u3000gemini\u00A0", EnhancerEndpoint::Gemini},  // Unicode blanks are trimmed
      {"NEW", EnhancerEndpoint::New},
      {"xyz", EnhancerEndpoint::New},
      {"", EnhancerEndpoint::New},
      {"claude-3", EnhancerEndpoint::New},
      {"cl aude", EnhancerEndpoint::New},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(endpoint_from_env_str(c.text), c.want);
  }
}

// Each set takes effect on the very next call, which shows the value is read anew each time. A
// trailing 0xFF byte makes the value invalid UTF-8.
TEST(EnhancerEndpointTest, ReadsEnvironmentOnEveryCall) {
  ScopedEnv env("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  EXPECT_EQ(get_enhancer_endpoint(), EnhancerEndpoint::New);
  env.set(" Claude ");
  EXPECT_EQ(get_enhancer_endpoint(), EnhancerEndpoint::Claude);
  env.set("old");
  EXPECT_EQ(get_enhancer_endpoint(), EnhancerEndpoint::Old);
  env.set("gemini\xff");  // not UTF-8: as if unset
  EXPECT_EQ(get_enhancer_endpoint(), EnhancerEndpoint::New);
}

// Three CJK characters count whatever the length. With one or two, their share of non-blank
// characters must reach 0.1, so 2 of 20 passes and 2 of 21 fails.
TEST(ChineseTextTest, Ratios) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"fix the bug", false},
      {"\u4E2D" + std::string(11, 'a'), false},              // 1 of 12 non-blank
      {"\u4E2D" + std::string(9, 'a'), true},                // exactly 1 of 10
      {"\u4E2D a b c d e f g h i", true},                    // blanks do not count
      {"\u4E2D\u3000a b c d e f g h i j", false},            // 1 of 11; U+3000 is a blank
      {"\u4E2D\u6587\u5B57" + std::string(500, 'x'), true},  // three always count
      {"\u4E2D\u6587" + std::string(18, 'x'), true},         // 2 of 20
      {"\u4E2D\u6587" + std::string(19, 'x'), false},        // 2 of 21
      {"\u9FA6\u9FA6\u9FA6", false},                         // just past the range
      {"\u4E00\u9FA5\u4E00", true},                          // both ends of the range
      {"\u3053\u3093\u306B\u3061\u306F", false},             // kana are not counted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_chinese_text(c.text), c.want);
  }
}

TEST(ChatHistoryTest, PrefixesAndContinuationLines) {
  // Text before the first prefix is dropped; untrimmed continuation lines;
  // a blank line adds an empty line; "AI:" with nothing after it.
  auto m = parse_chat_history("hello\nUser: a\n  b  \nAI:\nok");
  // "hello" comes before any prefix and is dropped, and "  b  " keeps its spaces. The lone "AI:"
  // starts the assistant message with an empty line, so its content begins with '\n'.
  EXPECT_THAT(m, ElementsAre(ChatMessage{"user", "a\n  b  "}, ChatMessage{"assistant", "\nok"}));

  // The blank line before "Assistant:" leaves a trailing "\n" on the user message. The text's
  // final newline adds nothing to the assistant message.
  m = parse_chat_history("User: rename the handler\nin main\n\nAssistant: done\n");
  EXPECT_THAT(m, ElementsAre(ChatMessage{"user", "rename the handler\nin main\n"},
                             ChatMessage{"assistant", "done"}));
}

// A '\r' is dropped before '\n' but kept inside a line. A prefix counts only at the start of a
// trimmed line and needs the exact ASCII spelling. Lines with no open message are ignored.
TEST(ChatHistoryTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ChatMessage> want;
  } cases[] = {
      {"empty", "", {}},
      {"only stray text", "hello\n  \nthere", {}},
      {"lower-case prefix is content", "User: a\nuser: b", {{"user", "a\nuser: b"}}},
      {"crlf", "User: a\r\nmore\r\nAssistant: b\r\n", {{"user", "a\nmore"}, {"assistant", "b"}}},
      {"indented prefix",
       "   Assistant:   spaced  \n\tUser:x",
       {{"assistant", "spaced"}, {"user", "x"}}},
      {"chinese prefixes",
       "\u7528\u6237: \u4F60\u597D\n\u52A9\u624B: \u597D",
       {{"user", "\u4F60\u597D"}, {"assistant", "\u597D"}}},
      {"full-width colon is no prefix",
       "User: a\n\u7528\u6237\uFF1A b",
       {{"user", "a\n\u7528\u6237\uFF1A b"}}},
      {"prefix without colon", "User a\nUser: b", {{"user", "b"}}},
      {"blank lines keep count", "User: a\n\n\n", {{"user", "a\n\n"}}},
      {"lone cr inside a line stays", "User: a\rb", {{"user", "a\rb"}}},
      {"prefix inside text", "User: say User: hi", {{"user", "say User: hi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_chat_history(c.text), c.want);
  }
}

// Pins the template's byte length, line count and key lines, so any edit or reflow of the fixed
// text fails here. The lines[2] check keeps "unchanged.Reply" glued together as written.
TEST(TemplateTest, FixedShape) {
  std::string_view t = kEnhancePromptTemplate;
  EXPECT_EQ(t.size(), 789u);
  auto lines = text::split_lines(t);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(t.back(), '}');
  EXPECT_TRUE(lines[0].starts_with("\u26A0\uFE0F") && lines[0].ends_with("\u26A0\uFE0F"));
  EXPECT_EQ(lines[2].size(), 492u);  // ASCII: bytes are characters
  EXPECT_NE(lines[2].find("unchanged.Reply with"), std::string_view::npos);
  EXPECT_EQ(lines[12], "{original_prompt}");
  // Byte sizes of the two Chinese-language strings, so neither can change unnoticed.
  EXPECT_EQ(kChineseReplyRequest.size(), 23u);
  EXPECT_EQ(kChineseGuideline.size(), 69u);
}

TEST(TemplateTest, RenderKeepsPromptVerbatim) {
  // Only the template's placeholder is replaced; a prompt that itself holds
  // the placeholder or the answer tags goes in unchanged.
  std::string prompt =
      "use {original_prompt} and <ravadur-enhanced-prompt>x</ravadur-enhanced-prompt>";
  auto r = render_enhance_prompt(prompt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with("Here is my original instruction:\n\n" + prompt));
  // 17 is the byte length of "{original_prompt}", which the prompt replaces exactly once.
  EXPECT_EQ(r->size(), kEnhancePromptTemplate.size() - 17 + prompt.size());

  auto bad = render_template("no placeholder here", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "ENHANCE_PROMPT_TEMPLATE missing {original_prompt}");
  // Only the first placeholder is filled; the second stays literal in the output.
  auto twice = render_template("{original_prompt}-{original_prompt}", "A");
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "A-{original_prompt}");
}

TEST(TemplateTest, ThirdPartyPromptAddsChineseRequest) {
  auto en = build_third_party_prompt("add tests");
  ASSERT_TRUE(en);
  // An English prompt ends the filled template with nothing appended. The six-character Chinese
  // prompt is past the three-character threshold, so the reply request follows it.
  EXPECT_TRUE(en->ends_with("\n\nadd tests"));
  auto zh = build_third_party_prompt("\u4FEE\u590D\u8FD9\u4E2A\u9519\u8BEF");
  ASSERT_TRUE(zh);
  EXPECT_TRUE(zh->ends_with(
      "\u4FEE\u590D\u8FD9\u4E2A\u9519\u8BEF\n\n\u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002"));
}

// The "template echo" case shows that an answer repeating the instruction yields the template's
// sample tag content.
TEST(ExtractTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"attribute and blanks",
       "Sure:\n<ravadur-enhanced-prompt id=\"1\">\n  Do X.\n  Then Y.  "
       "\n</ravadur-enhanced-prompt>\ntrailer",
       "Do X.\n  Then Y."},
      {"no tags", "just text", std::nullopt},
      {"empty content", "<ravadur-enhanced-prompt>   </ravadur-enhanced-prompt>", std::nullopt},
      {"first pair wins",
       "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt><ravadur-enhanced-prompt>b</"
       "ravadur-enhanced-prompt>",
       "a"},
      {"blank in closing tag", "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt  >", "a"},
      {"no close", "<ravadur-enhanced-prompt>a", std::nullopt},
      {"glued attribute is another tag", "<ravadur-enhanced-promptx>a</ravadur-enhanced-prompt>",
       std::nullopt},
      {"unicode blanks trimmed",
       "<ravadur-enhanced-prompt>\u3000a b\u00A0</ravadur-enhanced-prompt>", "a b"},
      {"template echo", std::string(kEnhancePromptTemplate), "enhanced prompt goes here"},
      {"chinese content", "<ravadur-enhanced-prompt>\n\u4FEE\u590D\n</ravadur-enhanced-prompt>",
       "\u4FEE\u590D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_enhanced_prompt(c.text), c.want);
  }
}

// Replacement works on substrings, so "codebase-retrievals" keeps its trailing 's'.
TEST(ReplaceToolNamesTest, BothSpellings) {
  EXPECT_EQ(
      replace_tool_names("use codebase-retrieval, then codebase_retrieval; codebase-retrievals"),
      "use search_context, then search_context; search_contexts");
  EXPECT_EQ(replace_tool_names("nothing here"), "nothing here");
  EXPECT_EQ(replace_tool_names(""), "");
}

// The chat-stream message is the filled template and the language goes in
// the guideline; the prompt-enhancer endpoint gets the prompt as it is.
TEST(IndexingRequestTest, TemplateAndGuidelineOnlyForTheChatStream) {
  struct Case {
    const char* name;
    EnhancerEndpoint endpoint;
    std::string prompt;
    std::string_view guideline;
  } cases[] = {
      {"old, english", EnhancerEndpoint::Old, "tidy up", ""},
      {"old, chinese", EnhancerEndpoint::Old, "\u4FEE\u590D\u8FD9\u4E2A", kChineseGuideline},
      {"new, chinese", EnhancerEndpoint::New, "\u4FEE\u590D\u8FD9\u4E2A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blob names go in as b2, a1 and come out as a1, b2 for both endpoints. New puts them under
    // blob_names, Old under blobs.added_blobs.
    auto body = build_indexing_request(c.endpoint, c.prompt, "User: x", {"b2", "a1"});
    ASSERT_TRUE(body) << body.error().message();
    // ordered_json keeps the body's key order. The dump comparisons check the exact JSON text of
    // each array.
    auto j = nlohmann::ordered_json::parse(*body);
    EXPECT_EQ(j["chat_history"].dump(), R"([{"role":"user","content":"x"}])");
    if (c.endpoint == EnhancerEndpoint::New) {
      EXPECT_EQ(j["nodes"][0]["text_node"]["content"], c.prompt);
      EXPECT_FALSE(j.contains("user_guidelines"));
      EXPECT_EQ(j["blob_names"].dump(), R"(["a1","b2"])");
      continue;
    }
    // No Chinese reply request in the message: the guideline carries the language.
    EXPECT_EQ(j["message"], *render_enhance_prompt(c.prompt));
    // For Old the filled message is also the first node's text.
    EXPECT_EQ(j["nodes"][0]["text_node"]["content"], j["message"]);
    // An English prompt gets an empty user_guidelines string, not a missing key.
    EXPECT_EQ(j["user_guidelines"], c.guideline);
    EXPECT_EQ(j["blobs"]["added_blobs"].dump(), R"(["a1","b2"])");
  }
}

// What each backend's answer text becomes: the prompt-enhancer endpoint's
// text only gets the tool names replaced; every other backend's answer is
// cut to its tagged content first, when there is one.
TEST(FinishEnhancedTextTest, PerEndpoint) {
  struct Case {
    const char* name;
    EnhancerEndpoint endpoint;
    std::string answer;
    std::string want;
  } cases[] = {
      {"new: tool names replaced", EnhancerEndpoint::New, "call codebase-retrieval",
       "call search_context"},
      {"new: tags kept", EnhancerEndpoint::New,
       "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>",
       "<ravadur-enhanced-prompt>a</ravadur-enhanced-prompt>"},
      {"old: tagged answer", EnhancerEndpoint::Old,
       "Sure\n<ravadur-enhanced-prompt kind=\"a\">  Use codebase_retrieval  "
       "</ravadur-enhanced-prompt>",
       "Use search_context"},
      {"old: empty tag keeps all", EnhancerEndpoint::Old,
       "x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>",
       "x <ravadur-enhanced-prompt> </ravadur-enhanced-prompt>"},
      {"gemini: tagged answer and tool names", EnhancerEndpoint::Gemini,
       "Here:\n<ravadur-enhanced-prompt>\nUse codebase-retrieval first.\n"
       "</ravadur-enhanced-prompt>\n### END",
       "Use search_context first."},
      {"openai: untagged answer kept whole", EnhancerEndpoint::OpenAI,
       "  plain codebase_retrieval  ", "  plain search_context  "},
  };
  // A blank tag body makes extraction give nullopt, so the whole answer is kept, blanks included.
  // The untagged OpenAI answer likewise keeps its outer spaces, since only tag content is trimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finish_enhanced_text(c.endpoint, c.answer), c.want);
  }
}

}  // namespace
}  // namespace korvo::enhancer
