/*
 * Table-driven tests of the batch-learning reader. AcceptedFiles feeds parse_batch_learn_text with
 * the default tag "cfg" and compares prompts, tag and source. The two refusal tables compare the
 * full error message through matches(), where a "*" stands for the JSON reader's own wording. The
 * JSONL table calls parse_jsonl_prompts directly, so its messages have no "invalid batch learn
 * JSON" prefix. A last test runs the JSONL entry point on a mix of prompt and session lines.
 */
#include "memory/batch_learn_parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo::memory {
namespace {

using Prompts = std::vector<std::string>;

// One text that must be read, with the exact prompts, tag and source expected back.
struct Accepted {
  const char* name;
  std::string text;
  // Compared as a whole vector, so order, duplicates and untrimmed white space all count.
  Prompts prompts;
  std::string tag;
  std::optional<std::string> source;
};

TEST(BatchLearnParser, AcceptedFiles) {
  // The cases cover both forms: JSON keeps blank prompts and honours containerTag and source,
  // while JSONL drops blank prompts and always uses the default tag.
  const Accepted cases[] = {
      {"json form keeps prompts as listed",
       R"({"prompts": ["  a ", "", "a"], "containerTag": "team", "source": "cli", "x": 1})",
       {"  a ", "", "a"},
       "team",
       "cli"},
      {"json form without tag or source", R"({"prompts": ["p"]})", {"p"}, "cfg", std::nullopt},
      {"json form with null tag and source",
       R"({"prompts": ["p"], "containerTag": null, "source": null})",
       {"p"},
       "cfg",
       std::nullopt},
      {"json form empty list is sent", R"({"prompts": []})", {}, "cfg", std::nullopt},
      {"json form pretty printed",
       "{\n  \"prompts\": [\n    \"p\"\n  ]\n}\n",
       {"p"},
       "cfg",
       std::nullopt},
      {"jsonl prompts and blank lines",
       "{\"prompt\": \"one\"}\n\n  \n{\"prompt\": \" two \"}\r\n",
       {"one", " two "},
       "cfg",
       std::nullopt},
      {"jsonl skips blank prompts",
       "{\"prompt\": \"  \"}\n{\"prompt\": \"x\"}",
       {"x"},
       "cfg",
       std::nullopt},
      {"single session line is jsonl",
       R"({"session": {"messages": [{"role": "assistant", "content": "no"}, {"role": "User", "content": "yes"}]}})",
       {"yes"},
       "cfg",
       std::nullopt},
      {"session roles trimmed, odd roles skipped",
       R"({"session": {"messages": [{"role": " USER ", "content": "a"}, {"content": 5}, {"role": 3, "content": []}, {"role": "user", "content": " "}]}})",
       {"a"},
       "cfg",
       std::nullopt},
      {"single prompt line with containerTag key still jsonl",
       R"({"prompt": "p", "containerTag": "ignored"})",
       {"p"},
       "cfg",
       std::nullopt},
      {"leading text that is not { goes to jsonl",
       "  \n{\"prompt\":\"late\"}",
       {"late"},
       "cfg",
       std::nullopt},
      {"SQL-looking prompt kept as is",
       R"({"prompt": "'); DROP TABLE memories; --"})",
       {"'); DROP TABLE memories; --"},
       "cfg",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts the case name into every failure message of this iteration.
    SCOPED_TRACE(c.name);
    // "cfg" is the default tag, so every JSONL case and every object without a tag must come back
    // with it.
    auto r = parse_batch_learn_text(c.text, "cfg");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->prompts, c.prompts);
    EXPECT_EQ(r->container_tag, c.tag);
    // Also checks nullopt, so a null or missing "source" must not turn into an empty string.
    EXPECT_EQ(r->source, c.source);
  }
}

// `want` is the whole message; a "*" in it stands for the JSON reader's own
// text (line, column, what it expected), which is not ours to fix.
bool matches(const std::string& message, std::string_view want) {
  size_t star = want.find('*');
  if (star == std::string_view::npos) return message == want;
  std::string_view head = want.substr(0, star), tail = want.substr(star + 1);
  // The strict ">" makes the wildcard match at least one character, so a reader message that is
  // empty still fails.
  return message.size() > head.size() + tail.size() && message.starts_with(head) &&
         message.ends_with(tail);
}

// One text that must be refused, with the message wanted from it.
struct Refused {
  const char* name;
  std::string text;
  // Whole message, or head and tail around a single "*".
  const char* want;
};

// Line numbers count blank lines, and reading stops at the first bad line.
TEST(BatchLearnParser, JsonlLineErrors) {
  // Cases go from the empty text, through each per-line rule for prompt and session lines, to the
  // first-bad-line rule.
  const Refused cases[] = {
      {"empty text", "", "JSONL did not contain any non-empty prompts"},
      {"only blank prompts", "{\"prompt\": \"\"}\n\n{\"prompt\": \" \\t \"}",
       "JSONL did not contain any non-empty prompts"},
      {"only assistant turns",
       R"({"session": {"messages": [{"role": "assistant", "content": "a"}]}})",
       "JSONL did not contain any non-empty prompts"},
      {"numeric prompt counts blank lines", "{\"prompt\": \"a\"}\n\n\n{\"prompt\": 5}",
       "JSONL line 4 prompt must be a string"},
      {"null prompt", "{\"prompt\": null}", "JSONL line 1 prompt must be a string"},
      {"bad JSON line", "{\"prompt\": \"a\"}\nhello", "invalid JSONL at line 2: *"},
      {"object without prompt or session", "{\"prompt\": \"a\"}\n{\"text\": \"b\"}",
       "JSONL line 2 must contain a string prompt or a session object"},
      {"text line", "\"b\"", "JSONL line 1 must contain a string prompt or a session object"},
      {"array line", "[]", "JSONL line 1 must contain a string prompt or a session object"},
      {"session not an object", "{\"session\": []}",
       "JSONL line 1 session.messages must be an array"},
      {"session without messages", "{\"session\": {}}",
       "JSONL line 1 session.messages must be an array"},
      {"messages not a list", "{\"session\": {\"messages\": {}}}",
       "JSONL line 1 session.messages must be an array"},
      {"entry not an object",
       "{\"session\": {\"messages\": [{\"role\": \"user\", \"content\": 1}, 2]}}",
       "JSONL line 1 session.messages entries must be objects"},
      {"user content not text",
       "\n{\"session\": {\"messages\": [{\"role\": \"user\", \"content\": 1}]}}",
       "JSONL line 2 user session message content must be a string"},
      {"user content missing", R"({"session": {"messages": [{"role": "uSeR"}]}})",
       "JSONL line 1 user session message content must be a string"},
      {"stops at the first bad line", "{\"prompt\": 1}\n{\"prompt\": 2}",
       "JSONL line 1 prompt must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the JSONL-only entry point, so a text like "[]" is judged per line rather than as a
    // JSON array.
    auto r = parse_jsonl_prompts(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(matches(r.error().message(), c.want)) << r.error().message();
  }
}

// Checks which form parse_batch_learn_text blames: the JSON form alone, JSONL alone, or both
// joined by "; invalid JSONL: ".
TEST(BatchLearnParser, RefusedFilesSayWhichFormFailed) {
  // The first cases lead to the JSONL-only message or the JSON error alone; the "several lines"
  // cases give both reasons; the last cases show single-line objects that get only the JSON error
  // or the reader's text.
  const Refused cases[] = {
      {"empty file", "", "JSONL did not contain any non-empty prompts"},
      {"only white space", " \n\t\n", "JSONL did not contain any non-empty prompts"},
      {"array refused as json", "[{\"prompt\": \"a\"},\n {\"prompt\": \"b\"}]",
       "invalid batch learn JSON: invalid type: expected a JSON object, found array"},
      {"broken array", "[1,", "invalid batch learn JSON: *"},
      {"single prompt line after blank lines keeps its line number", "\n\n{\"prompt\": 5}",
       "JSONL line 3 prompt must be a string"},
      {"single session line error unchanged", R"({"session": {"messages": [1]}})",
       "JSONL line 1 session.messages entries must be objects"},
      {"several lines: both reasons", "{\"prompt\": \"a\"}\n{\"prompt\": 7}\n",
       "invalid batch learn JSON: *; invalid JSONL: JSONL line 2 prompt must be a string"},
      {"several lines all blank prompts", "{\"prompt\": \"\"}\n{\"prompt\": \" \"}",
       "invalid batch learn JSON: *; invalid JSONL: JSONL did not contain any non-empty prompts"},
      {"pretty object missing prompts", "{\n  \"other\": 1\n}",
       "invalid batch learn JSON: missing field \"prompts\"; invalid JSONL: invalid JSONL at line "
       "1: *"},
      {"text start goes to jsonl", "hello\n{\"prompt\": \"a\"}", "invalid JSONL at line 1: *"},
      {"single object of the wrong shape", R"({"prompts": "a"})",
       "invalid batch learn JSON: invalid type for \"prompts\": expected a list of strings, found "
       "string"},
      {"single line object missing prompts", R"({"other": 1})",
       "invalid batch learn JSON: missing field \"prompts\""},
      {"non-text prompt in json form", R"({"prompts": ["a", 2]})",
       "invalid batch learn JSON: invalid type for \"prompts\": expected a list of strings, found "
       "number"},
      {"bad containerTag type", R"({"prompts": ["a"], "containerTag": 5})",
       "invalid batch learn JSON: invalid type for \"containerTag\": expected a string, found "
       "number"},
      {"bad source type", R"({"prompts": ["a"], "source": false})",
       "invalid batch learn JSON: invalid type for \"source\": expected a string, found boolean"},
      {"single broken object line gives the reader's text alone", "{\"prompts\": [",
       "parse error at line 1, column 14: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_batch_learn_text(c.text, "cfg");
    ASSERT_FALSE(r);
    EXPECT_TRUE(matches(r.error().message(), c.want)) << r.error().message();
  }
}

// Prompt and session lines mix in one file. The system message "c" is skipped, so only "a" and "b"
// are read.
TEST(BatchLearnParser, JsonlOnlyEntryPoint) {
  auto r = parse_jsonl_prompts(
      "{\"prompt\":\"a\"}\n{\"session\":{\"messages\":[{\"role\":\"user\","
      "\"content\":\"b\"},{\"role\":\"system\",\"content\":\"c\"}]}}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Prompts{"a", "b"}));
}

}  // namespace
}  // namespace korvo::memory
