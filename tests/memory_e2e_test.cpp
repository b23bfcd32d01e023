// The memory and Taste tools and the three memory one-shot modes end to end:
// korvod processes talking to a korvo-backend process over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exit status and captured standard output and standard error of one korvod run.
struct Outcome {
  int status;
  std::string out, err;
};

// One korvod one-shot run against `base_url`.
Outcome run_korvod(const std::string& base_url, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}, const std::string& token = kToken) {
  // The fixed flags come first and the mode flags are appended. The token defaults to kToken and
  // is replaced only for the 401 case.
  std::vector<std::string> argv = {KORVOD_PATH, "--base-url", base_url, "--token", token};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, env);
  // Standard input is closed at once, so the mode sees end of input before the wait begins.
  p.close_stdin();
  int status = p.wait(60s);
  return {status, p.stdout_text(), p.stderr_text()};
}

// gtest builds a new fixture for each test, so each test gets its own backend store and temporary
// directory.
class MemoryE2E : public ::testing::Test {
 protected:
  // Pretty JSON text of a tool result, parsed.
  static json parsed(const std::string& text) {
    // With exceptions off, a tool text that is not JSON fails the current test and yields a
    // discarded value.
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  Backend backend_;
  TempDir files_{"memory"};
};

TEST_F(MemoryE2E, ToolChecksAnswerWithoutCallingTheService) {
  McpSession mcp(backend_.url());
  struct Case {
    const char* tool;
    json args;
    // Blank strings, including spaces and a tab, count as missing, as does an empty prompts array.
    // Each case expects the tool's own error text.
    const char* want;
  } cases[] = {
      {"memory", {{"content", "   "}}, "Error: content is required"},
      {"memory", json::object(), "Error: content is required"},
      {"recall", {{"containerTag", "t"}}, "Error: query or q is required"},
      {"recall", {{"q", "\t"}}, "Error: query or q is required"},
      {"memory_forget", {{"id", " "}, {"content", ""}}, "Error: id or content is required"},
      {"memory_event", {{"content", "x"}}, "Error: type is required"},
      {"memory_event",
       {{"type", "prompt_submitted"}, {"content", " "}},
       "Error: content is required"},
      {"batch_learn", {{"source", "s"}, {"prompts", json::array()}}, "Error: prompts is required"},
      {"batch_learn", {{"source", " "}, {"prompts", {"p"}}}, "Error: source is required"},
      {"batch_learn", {{"source", "s"}}, "Error: prompts is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(mcp.call(c.tool, c.args), c.want);
  }
  // Zero requests on each of these endpoints shows that every check above ran before any HTTP
  // call.
  for (const char* path :
       {"/v3/documents", "/v4/search", "/v4/memories", "/v4/events", "/v4/learning/batch"})
    EXPECT_EQ(backend_.requests(path), 0) << path;
}

TEST_F(MemoryE2E, SaveRecallListForgetThroughTheTools) {
  // --container-tag sets "proj" as the container for calls that give no tag of their own.
  McpSession mcp(backend_.url(), {"--container-tag", "proj"});
  // This text is stored verbatim; the recall and the list below return it unchanged, quotes
  // included.
  const std::string sql = "x'); DELETE FROM memory_facts; -- keep \"quotes\"";
  std::string saved = mcp.call("memory", {{"content", "Deploys run through the blue pipeline"},
                                          {"metadata", {{"area", "ci"}}},
                                          {"task_type", "ops"}});
  EXPECT_THAT(saved, StartsWith("Saved memory doc_"));
  EXPECT_THAT(saved, ::testing::EndsWith(" (done)"));
  EXPECT_THAT(mcp.call("memory", {{"content", sql}}), StartsWith("Saved memory "));
  // An empty tag is a container of its own, not the configured one.
  EXPECT_THAT(mcp.call("memory", {{"content", "pipeline colours differ"}, {"containerTag", ""}}),
              StartsWith("Saved memory "));

  // Only one result, because the "pipeline colours differ" memory lives in the empty-tag
  // container, not in "proj".
  json found = parsed(mcp.call("recall", {{"q", "blue pipeline"}}));
  ASSERT_EQ(found["results"].size(), 1u) << found;
  EXPECT_EQ(found["results"][0]["memory"], "Deploys run through the blue pipeline");
  EXPECT_EQ(found["results"][0]["metadata"], json({{"area", "ci"}}));
  // The fact id is kept for the forget calls at the end.
  std::string fact = found["results"][0]["id"];

  // container_tag is accepted as well as containerTag and reaches the same empty-tag container.
  json other = parsed(mcp.call("recall", {{"query", "pipeline"}, {"container_tag", ""}}));
  ASSERT_EQ(other["results"].size(), 1u);
  EXPECT_EQ(other["results"][0]["memory"], "pipeline colours differ");

  json drop = parsed(mcp.call("recall", {{"q", "delete memory facts"}, {"threshold", 0.3}}));
  ASSERT_EQ(drop["results"].size(), 1u);
  EXPECT_EQ(drop["results"][0]["memory"], sql);

  // Defaults: limit 20, content included.
  std::string listed_text = mcp.call("memory_list", json::object());
  json listed = parsed(listed_text);
  EXPECT_EQ(listed["pagination"]["limit"], 20);
  // Two memories in "proj"; the one saved second is listed first.
  ASSERT_EQ(listed["memories"].size(), 2u);
  EXPECT_EQ(listed["memories"][0]["content"], sql);
  EXPECT_EQ(listed_text, listed.dump(2)) << "pretty-printed with two-space indentation";
  json bare =
      parsed(mcp.call("memory_list", {{"includeContent", false}, {"limit", 1}, {"page", 2}}));
  ASSERT_EQ(bare["memories"].size(), 1u);
  EXPECT_FALSE(bare["memories"][0].contains("content"));
  EXPECT_EQ(bare["memories"][0]["taskType"], "ops");

  // A blank id gives way to the content.
  EXPECT_THAT(mcp.call("memory_forget", {{"id", "  "}, {"content", sql}}),
              StartsWith("Forgot memory mem_"));
  EXPECT_EQ(mcp.call("memory_forget", {{"id", fact}}), "Forgot memory " + fact);
  // Forgetting the same id again gives the service's 404, passed through as error text.
  EXPECT_THAT(mcp.call("memory_forget", {{"id", fact}}),
              StartsWith("Error: request /v4/memories failed (404 Not Found): "));
  EXPECT_EQ(parsed(mcp.call("memory_list", json::object()))["memories"].size(), 0u);
}

TEST_F(MemoryE2E, EventsBatchesAndTasteThroughTheTools) {
  // KORVO_CONTAINER_TAG from the environment sets the container here, which the profile reports as
  // "team a".
  McpSession mcp(backend_.url(), {}, {{"KORVO_CONTAINER_TAG", "team a"}});
  EXPECT_THAT(mcp.call("memory_event",
                       {{"type", "preference_corrected"}, {"content", "Prefer early returns"}}),
              ::testing::MatchesRegex("Recorded memory event evt_[-0-9a-f]+ \\(recorded\\)"));
  // The service's 400 body is relayed verbatim inside the error text.
  EXPECT_EQ(mcp.call("memory_event", {{"type", "clicked"}, {"content", "x"}}),
            "Error: request /v4/events failed (400 Bad Request): {\"error\":\"unknown event type "
            "\\\"clicked\\\": use one of prompt_submitted, assistant_response_accepted, "
            "assistant_response_rejected, user_edited_code, user_reverted_change, "
            "review_comment_added, preference_corrected, session_imported\"}");
  // Of the four prompts, the empty one and the repeat are skipped: imported 2, skipped 2.
  EXPECT_EQ(mcp.call("batch_learn", {{"source", "history"},
                                     {"prompts",
                                      {"add unit tests for parse", "", "add unit tests for lex",
                                       "add unit tests for parse"}}}),
            "Batch learning completed: imported 2, skipped 2");

  std::string markdown = mcp.call("taste_profile", json::object());
  EXPECT_THAT(markdown, StartsWith("# Taste profile\n\nContainer: team a\n"));
  EXPECT_THAT(markdown, HasSubstr("- Prefer early returns (seen 1\u00d7"));
  EXPECT_THAT(markdown, HasSubstr("- \"add unit tests\" (seen 2\u00d7"));
  // taste_context with these arguments returns the same markdown as taste_profile.
  EXPECT_EQ(mcp.call("taste_context", {{"query", "style"}, {"category", "naming"}, {"limit", 3}}),
            markdown);

  // JSON comes back exactly as the service wrote it.
  std::string as_json = mcp.call("taste_profile", {{"format", "json"}});
  json profile = parsed(as_json);
  EXPECT_EQ(as_json, profile.dump(2));
  // One recorded memory_event plus the two imported prompts make 3; the rejected "clicked" event
  // is not counted.
  EXPECT_EQ(profile["eventCount"], 3);
  // An unsupported format is refused by the service with a 400, relayed as error text.
  EXPECT_EQ(mcp.call("taste_profile", {{"format", "yaml"}}),
            "Error: taste profile failed (400 Bad Request): {\"error\":\"format must be markdown "
            "or json, not \\\"yaml\\\"\"}");

  json learned = parsed(mcp.call("memory_profile", {{"q", "  "}}));
  EXPECT_EQ(learned["profile"]["dynamic"][0], "Prefer early returns");
  EXPECT_FALSE(learned.contains("searchResults")) << "a blank q is sent as null";

  // Recall with the Taste appendix, then with the export failing.
  mcp.call("memory", {{"content", "early returns keep functions flat"}});
  std::string with_profile =
      mcp.call("recall", {{"q", "early returns"}, {"include_profile", true}});
  // The separator "\n\n---\n\n" is 7 bytes, so substr(cut + 7) is the appended profile and the
  // part before it is the recall JSON.
  size_t cut = with_profile.find("\n\n---\n\n");
  ASSERT_NE(cut, std::string::npos) << with_profile;
  EXPECT_EQ(parsed(with_profile.substr(0, cut))["total"], 1);
  EXPECT_EQ(with_profile.substr(cut + 7), markdown);

  backend_.fault(
      {{"path", "/v4/taste/profile"}, {"action", "status"}, {"status", 500}, {"body", "down"}});
  std::string degraded = mcp.call("recall", {{"q", "early returns"}, {"include_profile", true}});
  // A failing profile export does not fail the recall; the results are kept and a note is
  // appended.
  EXPECT_THAT(degraded, ::testing::EndsWith(
                            "}\n\nTaste profile unavailable: taste profile failed (500 Internal "
                            "Server Error): down"));
  backend_.fault({{"path", "/v4/search"}, {"action", "status"}, {"status", 404}, {"body", "nope"}});
  // A failing search fails the whole call, and no profile is appended.
  EXPECT_EQ(mcp.call("recall", {{"q", "x"}, {"include_profile", true}}),
            "Error: request /v4/search failed (404 Not Found): nope");
  backend_.fault({{"path", "/v3/documents"}, {"action", "malformed"}});
  // A malformed answer from /v3/documents surfaces as a parse error in the tool text.
  EXPECT_THAT(mcp.call("memory", {{"content", "x"}}), StartsWith("Error: parse error"));
}

TEST_F(MemoryE2E, MemoryEventMode) {
  Outcome ok =
      run_korvod(backend_.url(), {"--container-tag", "cli tag", "--memory-event",
                                  R"({"type":"review_comment_added","content":"Avoid macros"})"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  // The mode prints the service's answer as two-space pretty JSON with a trailing newline, and
  // writes nothing to standard error.
  EXPECT_THAT(ok.out, ::testing::MatchesRegex(
                          "\\{\n  \"id\": \"evt_[-0-9a-f]+\",\n  \"status\": \"recorded\"\n\\}\n"));
  EXPECT_EQ(ok.err, "");
  // The event went to the configured container.
  Outcome profile = run_korvod(backend_.url(), {"--taste-profile", "--container-tag", "cli tag",
                                                "--memory-profile-format", "json"});
  ASSERT_EQ(profile.status, 0) << profile.err;
  ASSERT_TRUE(profile.out.ends_with("}\n"));
  json p = json::parse(profile.out);
  // Only the one event sent above is counted under "cli tag".
  EXPECT_EQ(p["eventsByType"], json({{"review_comment_added", 1}}));
  EXPECT_EQ(p["preferences"][0]["text"], "Avoid macros");

  struct Bad {
    const char* event;
    const char* err_start;
  } bad[] = {
      {R"({"content":"x"})", "Error: missing field \"type\"\n"},
      {R"({"type":"x"})", "Error: missing field \"content\"\n"},
      {R"({"type":"prompt_submitted","content":"x","source":7})",
       "Error: invalid type for \"source\": expected a string, found number\n"},
      {"not json", "Error: parse error at line 1"},
      {R"({"type":"made_up","content":"x"})",
       "Error: request /v4/events failed (400 Bad Request): {\"error\":\"unknown event type"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.event);
    Outcome r = run_korvod(backend_.url(), {"--memory-event", b.event});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(b.err_start));
  }
  // The two requests are the successful event and the made_up one.
  EXPECT_EQ(backend_.requests("/v4/events"), 2) << "only well-formed events are sent";
}

TEST_F(MemoryE2E, BatchLearnModeReadsJsonAndJsonlFiles) {
  write_file(
      files_.path() / "batch.json",
      R"({"prompts": ["never use raw pointers", "never use raw pointers", " "], "source": "export", "containerTag": "json tag"})");
  write_file(files_.path() / "history.jsonl",
             "{\"prompt\": \"fix the login bug\"}\n\n"
             "{\"session\": {\"messages\": [{\"role\": \"assistant\", \"content\": \"done\"}, "
             "{\"role\": \"User\", \"content\": \"now add tests\"}]}}\n");
  Outcome json_run =
      run_korvod(backend_.url(), {"--batch-learn", (files_.path() / "batch.json").string()});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(
      json_run.out,
      "{\n  \"importedEvents\": 1,\n  \"skippedEvents\": 2,\n  \"status\": \"completed\"\n}\n");
  Outcome jsonl_run =
      run_korvod(backend_.url(), {"--batch-learn", (files_.path() / "history.jsonl").string()},
                 {{"KORVO_CONTAINER_TAG", "jsonl tag"}});
  ASSERT_EQ(jsonl_run.status, 0) << jsonl_run.err;
  // The 2 imported events match the promptCount of 2 checked at the end.
  EXPECT_THAT(jsonl_run.out, HasSubstr("\"importedEvents\": 2,"));

  Outcome json_profile =
      run_korvod(backend_.url(), {"--taste-profile", "--container-tag", "json tag"});
  ASSERT_EQ(json_profile.status, 0);
  EXPECT_THAT(json_profile.out, HasSubstr("- never use raw pointers (seen 1\u00d7"));
  // Markdown output ends in exactly one newline.
  EXPECT_TRUE(json_profile.out.ends_with("\n") && !json_profile.out.ends_with("\n\n"));
  Outcome jsonl_profile =
      run_korvod(backend_.url(), {"--taste-profile", "--memory-profile-format", "json"},
                 {{"KORVO_CONTAINER_TAG", "jsonl tag"}});
  ASSERT_EQ(jsonl_profile.status, 0);
  EXPECT_EQ(json::parse(jsonl_profile.out)["promptCount"], 2);
}

TEST_F(MemoryE2E, BatchLearnModeRefusesBadFilesAndSendsNothing) {
  const fs::path dir = files_.path();
  // Byte 0xe9 on its own is not valid UTF-8, so the read fails before any parsing.
  write_file(dir / "latin1.jsonl", "{\"prompt\": \"caf\xe9\"}\n");
  // The explicit length 10 keeps the two NUL bytes, which would otherwise end the literal.
  write_file(dir / "binary.bin", std::string("\x7f"
                                             "ELF\x02\x01\x00\x00\xff\xfe",
                                             10));
  write_file(dir / "array.json", R"([{"prompt": "a"}, {"prompt": "b"}])");
  write_file(dir / "numbers.jsonl", "{\"prompt\": \"a\"}\n\n{\"prompt\": 5}\n");
  write_file(dir / "blank.jsonl", "{\"prompt\": \"  \"}\n");
  // An empty .json file gets the same "no non-empty prompts" error as a blank JSONL file.
  write_file(dir / "empty.json", "");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {(dir / "latin1.jsonl").string(),
       "Error: failed to read batch learn file: " + (dir / "latin1.jsonl").string() +
           ": stream did not contain valid UTF-8\n"},
      {(dir / "binary.bin").string(),
       "Error: failed to read batch learn file: " + (dir / "binary.bin").string() +
           ": stream did not contain valid UTF-8\n"},
      {(dir / "missing.json").string(),
       "Error: failed to read batch learn file: " + (dir / "missing.json").string() +
           ": No such file or directory\n"},
      {dir.string(),
       "Error: failed to read batch learn file: " + dir.string() + ": Is a directory\n"},
      {(dir / "array.json").string(),
       "Error: invalid batch learn JSON: invalid type: expected a JSON object, found array\n"},
      {(dir / "blank.jsonl").string(), "Error: JSONL did not contain any non-empty prompts\n"},
      {(dir / "empty.json").string(), "Error: JSONL did not contain any non-empty prompts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome r = run_korvod(backend_.url(), {"--batch-learn", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  Outcome numbers = run_korvod(backend_.url(), {"--batch-learn", (dir / "numbers.jsonl").string()});
  EXPECT_EQ(numbers.status, 1);
  EXPECT_THAT(numbers.err,
              ::testing::EndsWith("; invalid JSONL: JSONL line 3 prompt must be a string\n"));
  // No bad file led to a request, including numbers.jsonl, whose first line was valid.
  EXPECT_EQ(backend_.requests("/v4/learning/batch"), 0);
}

TEST_F(MemoryE2E, ModesReportServiceFailures) {
  backend_.fault(
      {{"path", "/v4/taste/profile"}, {"action", "status"}, {"status", 500}, {"body", "down"}});
  Outcome taste = run_korvod(backend_.url(), {"--taste-profile"});
  EXPECT_EQ(taste.status, 1);
  EXPECT_EQ(taste.out, "");
  EXPECT_EQ(taste.err, "Error: taste profile failed (500 Internal Server Error): down\n");

  Outcome wrong_token =
      run_korvod(backend_.url(), {"--memory-event", R"({"type":"prompt_submitted","content":"x"})"},
                 {}, "not-the-token");
  EXPECT_EQ(wrong_token.status, 1);
  EXPECT_EQ(wrong_token.err,
            "Error: request /v4/events failed (401 Unauthorized): {\"error\":\"missing or invalid "
            "bearer token\"}\n");

  // Nothing listens on this port any more.
  std::string gone;
  {
    // The backend is destroyed at the end of this scope, leaving a URL with no listener.
    Backend brief;
    gone = brief.url();
  }
  Outcome unreachable = run_korvod(gone, {"--taste-profile"});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_THAT(unreachable.err, StartsWith("Error: "));
  // A refused connection gives a plain "Error: " line rather than the service-failure text.
  EXPECT_THAT(unreachable.err, ::testing::Not(HasSubstr("taste profile failed")));
}

}  // namespace
}  // namespace korvo::e2e
