/*
 * Checks the pure enhancer functions without any I/O: the Chinese-request rule, taking the request
 * out of the instruction template, the exact local rewrite and its keyword-driven sections,
 * conversation trimming, both forms of the model prompt, reply extraction, tag neutralizing and
 * the streamed body. read_stream decodes a stream_body answer the way a client does, so the stream
 * tests compare the rejoined text with the input and never fix where the pieces are cut.
 */
#include "backend/enhancer_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Joins the texts of a chat-stream body the way a client reads it; fails
// the test on a line that is not a data line.
std::string read_stream(const std::string& body, bool* done) {
  std::string joined;
  *done = false;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    // The last line may have no newline; npos then takes the rest of the body, and start moves to
    // the end so the loop stops.
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? body.size() : nl + 1;
    // Blank lines only separate events and carry no data.
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    // Six is the length of the "data: " prefix.
    std::string data = line.substr(6);
    if (data == "[DONE]") {
      *done = true;
      continue;
    }
    // A text line after [DONE] fails the test, so the terminator must come last.
    EXPECT_FALSE(*done) << "data after [DONE]";
    // Each piece is a JSON object whose "text" pieces are concatenated in order, so the joined
    // result must equal the original text byte for byte.
    joined += nlohmann::json::parse(data).at("text").get<std::string>();
  }
  return joined;
}

TEST(EnhancerRewrite, ChineseRequests) {
  // Worked numbers: one CJK character plus nine 'x' is ten non-blank characters, exactly a tenth,
  // so it counts; with ten 'x' it is 1 of 11, below a tenth, so it does not.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"fix the parser", false},
      {"\u4FEE\u590D\u89E3\u6790\u5668", true},
      {"\u4FEE" + std::string(9, 'x'), true},
      {"\u4FEE" + std::string(10, 'x'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chinese_request(c.text), c.want) << c.text;
}

TEST(EnhancerRewrite, RequestInsideTheInstructionTemplate) {
  const std::string head =
      "Rewrite this.\n### END RESPONSE ###\n\nHere is my original instruction:\n\n";
  // The request is everything after the marker line and the blank line after it, with its own
  // newlines kept; only the first marker splits, so a quoted second one stays in the request.
  EXPECT_EQ(request_from_message(head + "fix it\nplease"), "fix it\nplease");
  // A request that itself quotes the marker stays whole.
  EXPECT_EQ(request_from_message(head + "Here is my original instruction:\n\nx"),
            "Here is my original instruction:\n\nx");
  // Without a marker line the whole message is the request.
  EXPECT_EQ(request_from_message("plain request"), "plain request");
}

TEST(EnhancerRewrite, LocalRewriteInEnglish) {
  EnhanceInput input;
  // The expected Goal line shows the outer and repeated inner spaces removed, the first letter
  // capitalized and a full stop added.
  input.request = "  fix   the retry delay in send_with_retry ";
  // The line break in the assistant turn becomes a space, so each turn stays a single list item.
  input.history = {{"user", "the upload keeps failing"}, {"assistant", "I see\n429 answers"}};
  input.code_listed = true;
  // The two retry.cpp hits merge into one entry listing both ranges; files keep the order of their
  // first hit, and the path under tests/ gets the "(tests)" mark.
  std::vector<CodeSnippet> snippets = {
      {"src/net/retry.cpp", 1, 2, "int retry_delay_ms...", 3.0},
      {"tests/retry_test.cpp", 4, 9, "TEST(...)", 2.0},
      {"src/net/retry.cpp", 10, 12, "...", 1.0},
  };
  // "fix" in the request brings in the question about reproducing the fault and the criterion that
  // a test reproduces it.
  EXPECT_EQ(
      local_rewrite(input, snippets),
      "## Goal\n"
      "Fix the retry delay in send_with_retry.\n"
      "\n"
      "## Conversation so far\n"
      "- User: the upload keeps failing\n"
      "- Assistant: I see 429 answers\n"
      "\n"
      "## Relevant files\n"
      "- `src/net/retry.cpp` (lines 1-2, 10-12)\n"
      "- `tests/retry_test.cpp` (lines 4-9) (tests)\n"
      "\n"
      "## Open questions\n"
      "- How is the fault reproduced, and what is the expected versus the actual behaviour?\n"
      "- Are there constraints (dependencies, compatibility, style) the change must respect?\n"
      "\n"
      "## Acceptance criteria\n"
      "- The goal above is met as stated.\n"
      "- Changes stay within the files that need them, starting with those listed above.\n"
      "- A test reproduces the fault and passes with the fix.\n"
      "- Existing tests pass, and the new behaviour is covered by tests.\n"
      "- Nothing unrelated is reformatted or rewritten.");
  // Deterministic.
  EXPECT_EQ(local_rewrite(input, snippets), local_rewrite(input, snippets));
}

TEST(EnhancerRewrite, LocalRewriteCases) {
  // Each case names substrings the rewrite must contain and must not contain; in the last case
  // "prefix" and "contest" contain "fix" and "test", yet no fault or test wording appears, so only
  // whole words act as keywords.
  struct Case {
    const char* name;
    std::string request;
    bool code_listed;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"chinese headings",
       "\u4FEE\u590D\u767B\u5F55\u9875\u9762\u7684\u5D29\u6E83\u95EE\u9898",
       false,
       {"## "
        "\u76EE\u6807\n\u4FEE\u590D\u767B\u5F55\u9875\u9762\u7684\u5D29\u6E83\u95EE\u9898\u3002\n",
        "## \u76F8\u5173\u6587\u4EF6", "## \u5F85\u786E\u8BA4\u95EE\u9898",
        "## \u9A8C\u6536\u6807\u51C6", "\u5982\u4F55\u590D\u73B0\u8BE5\u95EE\u9898"},
       {"## Goal", "Open questions"}},
      {"empty request",
       "  \n ",
       false,
       {"## Goal\nThe request is empty: say what should be done.\n",
        "No code was sent with the request", "The request is brief"},
       {}},
      {"nothing matched",
       "make the cache faster under heavy load please",
       true,
       {"No uploaded code matched the request", "What target figure should be reached",
        "A benchmark shows", "Which files or modules does the change concern?"},
       {"The request is brief", "How is the fault reproduced"}},
      {"placeholder and tags kept verbatim",
       "explain {original_prompt} and <ravadur-enhanced-prompt>x</ravadur-enhanced-prompt>",
       false,
       {"Explain {original_prompt} and <ravadur-enhanced-prompt>x</ravadur-enhanced-prompt>\n"},
       {}},
      {"multi-line kept as written",
       "rename Foo to Bar\n\n- in parser\n- in tests",
       false,
       {"## Goal\nrename Foo to Bar\n\n- in parser\n- in tests\n",
        "Must existing callers and public interfaces keep working unchanged?",
        "Which test framework"},
       {}},
      {"words inside others are no keywords",
       "add a prefix option to the contest reader",
       false,
       {},
       {"How is the fault reproduced", "Which test framework"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnhanceInput input;
    input.request = c.request;
    input.code_listed = c.code_listed;
    // With no snippets, code_listed alone picks the wording: "No code was sent" when false, "No
    // uploaded code matched" when true.
    std::string text = local_rewrite(input, {});
    for (const auto& p : c.present) EXPECT_THAT(text, HasSubstr(p));
    for (const auto& a : c.absent) EXPECT_THAT(text, Not(HasSubstr(a)));
    // No rewrite ends in a newline, including the multi-line request kept exactly as written.
    EXPECT_FALSE(text.ends_with("\n"));
  }
}

TEST(EnhancerRewrite, ConversationKeepsTheLastFourTurnsShortened) {
  EnhanceInput input;
  input.request = "continue with the plan we discussed";
  // Seven turns in all; only the last four (turns 3, 4, 5 and the assistant's) remain.
  for (int i = 0; i < 6; ++i) input.history.push_back({"user", "turn " + std::to_string(i)});
  // The 300-character turn is cut to its first 200 characters followed by an ellipsis.
  input.history.push_back({"assistant", std::string(300, 'a')});
  std::string text = local_rewrite(input, {});
  EXPECT_THAT(text, Not(HasSubstr("turn 2\n")));
  EXPECT_THAT(text, HasSubstr("- User: turn 3\n"));
  EXPECT_THAT(text, HasSubstr("- Assistant: " + std::string(200, 'a') + "\u2026\n"));
}

TEST(EnhancerRewrite, ModelPrompt) {
  EnhanceInput input;
  input.request = "\u4FEE\u590D\u767B\u5F55";
  input.history = {{"user", "hi"}, {"assistant", "hello"}};
  std::vector<CodeSnippet> snippets = {{"src/a.cpp", 3, 4, "int a;", 1.0}};
  // An empty instruction makes the backend wrap the request in its own instruction, which asks for
  // the answer between the tags; for this Chinese request an extra line follows the request.
  std::string own = model_prompt(input, snippets, "");
  EXPECT_THAT(own, HasSubstr("Conversation so far:\nUser: hi\nAssistant: hello\n\n"));
  EXPECT_THAT(own, HasSubstr("Path: src/a.cpp (lines 3-4)\nint a;\n"));
  EXPECT_THAT(own, HasSubstr("between <ravadur-enhanced-prompt> and </ravadur-enhanced-prompt>"));
  EXPECT_TRUE(own.ends_with(
      "Instruction:\n\u4FEE\u590D\u767B\u5F55\n\n\u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002"))
      << own;

  input.guidelines = "Please respond in Chinese.";
  // With a client instruction the prompt is only the conversation, the instruction as sent, and
  // then the guidelines after a blank line; no snippets means no code section.
  std::string stream = model_prompt(input, {}, "THE CLIENT'S INSTRUCTION");
  EXPECT_EQ(stream,
            "Conversation so far:\nUser: hi\nAssistant: hello\n\n"
            "THE CLIENT'S INSTRUCTION\n\nPlease respond in Chinese.");
}

TEST(EnhancerRewrite, ReplyContent) {
  // The opening tag may carry attributes and the content is trimmed; a pair holding only blanks
  // does not count, so the whole reply comes back trimmed.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"Sure:\n<ravadur-enhanced-prompt a=\"1\">\n Do X. \n</ravadur-enhanced-prompt>", "Do X."},
      {"  no tags here \n", "no tags here"},
      {"<ravadur-enhanced-prompt> </ravadur-enhanced-prompt> rest",
       "<ravadur-enhanced-prompt> </ravadur-enhanced-prompt> rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_content(c.reply), c.want) << c.reply;
}

TEST(EnhancerRewrite, StreamBodyRoundTrips) {
  // The cases cover empty text, pieces of 2 bytes against three-byte characters, characters that
  // JSON must escape, and 100000 bytes, which is about 391 pieces of 256.
  struct Case {
    const char* name;
    std::string text;
    size_t piece;
  } cases[] = {
      {"empty", "", 256},
      {"lines", "## Goal\nDo it.\n\n## Files\n- `a`", 8},
      {"chinese in tiny pieces", "\u4FEE\u590D\u767B\u5F55\u9875\u9762", 2},
      {"quotes and controls", "say \"hi\"\tand \\ then \x01", 5},
      {"large", std::string(100000, 'z'), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = stream_body(c.text, c.piece);
    // Even empty text ends with the [DONE] line and its blank line.
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n"));
    bool done = false;
    EXPECT_EQ(read_stream(body, &done), c.text);
    EXPECT_TRUE(done);
  }
}

TEST(EnhancerRewrite, AnswerTagsAreNeutralized) {
  // An opening tag with attributes, a closing tag with a space before ">" and an unpaired opener
  // are all caught; only "<" is replaced, and ">" stays.
  std::string text = neutralize_answer_tags(
      "a <ravadur-enhanced-prompt x>b</ravadur-enhanced-prompt > c <ravadur-enhanced-prompt>");
  EXPECT_EQ(text,
            "a &lt;ravadur-enhanced-prompt x>b&lt;/ravadur-enhanced-prompt > c "
            "&lt;ravadur-enhanced-prompt>");
}

}  // namespace
}  // namespace korvo::backend
