#include "backend/agent_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Default text is five bytes, so byte budgets matter only in tests that pass their own text.
CodeSnippet snip(std::string path, int start, int end, double score, std::string text = "code\n") {
  return CodeSnippet{std::move(path), start, end, std::move(text), score};
}

// The start line is added to tell apart snippets of one file.
std::vector<std::string> paths_of(const std::vector<CodeSnippet>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.path + ":" + std::to_string(x.start_line));
  return out;
}

TEST(AgentSelect, RanksDeterministicallyAndCapsFilesAndSnippets) {
  std::vector<CodeSnippet> in = {
      snip("b.cpp", 1, 5, 2.0), snip("a.cpp", 9, 12, 2.0),  snip("a.cpp", 1, 4, 2.0),
      snip("c.cpp", 1, 2, 9.0), snip("a.cpp", 20, 30, 1.5), snip("d.cpp", 1, 1, 1.0),
      snip("e.cpp", 1, 1, 0.9), snip("f.cpp", 1, 1, 0.8),   snip("g.cpp", 1, 1, 0.7),
  };
  // Sorted: c 9.0, then a:1, a:9 and b:1 at 2.0 by path and line. a:20 is a third a.cpp snippet
  // and is skipped. d and e raise the file count to five, so f and g are refused.
  auto chosen = select_snippets(in);
  // Best score first, equal scores by path then line; a third a.cpp snippet
  // and files beyond the fifth are left out.
  EXPECT_THAT(paths_of(chosen),
              ElementsAre("c.cpp:1", "a.cpp:1", "a.cpp:9", "b.cpp:1", "d.cpp:1", "e.cpp:1"));
  // The same input in another order gives the same selection.
  std::reverse(in.begin(), in.end());
  // Reversing the input checks that ties are broken by path and line, not by input position.
  EXPECT_EQ(paths_of(select_snippets(in)), paths_of(chosen));
}

TEST(AgentSelect, ByteBudgetSkipsWhatDoesNotFitButKeepsTheBest) {
  std::vector<CodeSnippet> in = {snip("big.cpp", 1, 900, 5.0, std::string(500, 'x')),
                                 snip("huge.cpp", 1, 900, 4.0, std::string(800, 'y')),
                                 snip("small.cpp", 1, 3, 3.0, std::string(100, 'z'))};
  // 500 fits; 500+800 passes 600 and is skipped; 500+100 equals the budget exactly, which still
  // fits.
  EXPECT_THAT(paths_of(select_snippets(in, 600)), ElementsAre("big.cpp:1", "small.cpp:1"));
  // The best snippet is kept even when it alone exceeds the budget.
  EXPECT_THAT(paths_of(select_snippets(in, 10)), ElementsAre("big.cpp:1"));
  // An empty input gives an empty result.
  EXPECT_TRUE(select_snippets({}).empty());
}

TEST(AgentPlan, NamesRelevantFilesInOrderAndEndsWithVerification) {
  std::vector<CodeSnippet> used = {
      snip("src/auth/login.cpp", 10, 48, 3), snip("tests/login_test.cpp", 1, 20, 2.5),
      snip("src/auth/login.cpp", 90, 120, 2), snip("src/session.h", 1, 30, 1)};
  auto plan = local_plan("Add a lockout after five failed logins", used);
  EXPECT_EQ(plan["mode"], "local");
  EXPECT_EQ(plan["requirement"], "Add a lockout after five failed logins");
  const auto& todos = plan["todos"];
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0]["content"],
            "Update src/auth/login.cpp (lines 10-48, 90-120) for: Add a lockout after five failed "
            "logins");
  EXPECT_EQ(todos[0]["files"], nlohmann::json({"src/auth/login.cpp"}));
  EXPECT_THAT(todos[1]["content"].get<std::string>(),
              StartsWith("Update src/session.h (lines 1-30)"));
  // The test file is not an item to update but the place to verify.
  EXPECT_THAT(todos[2]["content"].get<std::string>(),
              StartsWith("Verify: build the project, then run and extend the tests in "
                         "tests/login_test.cpp"));
  for (size_t i = 0; i < todos.size(); ++i) {
    EXPECT_EQ(todos[i]["status"], "pending");
    EXPECT_EQ(todos[i]["sort_order"], i + 1);
  }
  // code_used lists every snippet, including the test file and the repeated path.
  ASSERT_EQ(plan["code_used"].size(), 4u);
  EXPECT_EQ(plan["code_used"][1]["path"], "tests/login_test.cpp");
  // The three files include the test file.
  EXPECT_EQ(plan["summary"],
            "Draft plan made locally from 4 snippets in 3 files of the uploaded code.");
}

TEST(AgentPlan, WithoutMatchesStillDraftsAndSaysSo) {
  auto plan = local_plan("Support dark mode", {});
  const auto& todos = plan["todos"];
  // Without snippets the plan has the find step plus the generic verification step.
  ASSERT_EQ(todos.size(), 2u);
  EXPECT_THAT(todos[0]["content"].get<std::string>(), HasSubstr("no uploaded source file matched"));
  EXPECT_THAT(todos[1]["content"].get<std::string>(), StartsWith("Verify: "));
  EXPECT_TRUE(plan["code_used"].empty());
  EXPECT_THAT(plan["summary"].get<std::string>(), HasSubstr("no uploaded code matched"));
}

TEST(AgentPlan, LongRequirementIsQuotedBrieflyInTodos) {
  // The 5000-byte second line never appears, because short_text stops at the first newline.
  std::string req = "First line of the requirement\nsecond line " + std::string(5000, 'w');
  auto plan = local_plan(req, {snip("a.cpp", 1, 2, 1)});
  EXPECT_EQ(plan["requirement"], req);
  for (const auto& t : plan["todos"]) {
    EXPECT_THAT(t["content"].get<std::string>(), EndsWith("First line of the requirement..."));
  }
  // A cut never splits a UTF-8 character.
  std::string wide;
  // This builds 100 two-byte sequences, 200 bytes in all. The cut at 120 bytes falls between two
  // sequences, so 60 whole sequences remain before "...".
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  auto todo = local_plan(wide, {})["todos"][0]["content"].get<std::string>();
  // With its default error handler, dump throws on invalid UTF-8, so this verifies that the cut
  // did not split a sequence.
  EXPECT_NO_THROW((void)nlohmann::json(todo).dump());
  EXPECT_THAT(todo, HasSubstr("\xC3\xA9..."));
}

TEST(AgentAnswer, CitesFilesAndSnippetsAndTheCodeUsed) {
  std::vector<CodeSnippet> used = {
      snip("src/retry.cpp", 5, 14, 2,
           "int backoff(int attempt) {\n  return 1000 << attempt;\n}\n\n\n"),
      snip("src/long.cpp", 1, 40, 1, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n")};
  std::string answer = local_answer("How long is the retry delay?", used);
  // The three trailing empty lines of the first snippet are dropped. The eight-line second snippet
  // shows six lines and then the ellipsis.
  EXPECT_EQ(answer,
            "The code most relevant to \"How long is the retry delay?\":\n\n"
            "1. src/retry.cpp (lines 5-14)\n"
            "    int backoff(int attempt) {\n"
            "      return 1000 << attempt;\n"
            "    }\n\n"
            "2. src/long.cpp (lines 1-40)\n"
            "    l1\n    l2\n    l3\n    l4\n    l5\n    l6\n    ...\n\n"
            "Code used: src/retry.cpp (lines 5-14), src/long.cpp (lines 1-40) (2 snippets from 2 "
            "files of the uploaded code).");
  EXPECT_THAT(
      local_answer("Where is X?", {}),
      AllOf(HasSubstr("No uploaded code matched \"Where is X?\""), EndsWith("Code used: none.")));
}

TEST(AgentModel, PromptsCarryTheTextAndTheContext) {
  std::vector<CodeSnippet> used = {snip("src/a.cpp", 3, 4, 1, "void a();")};
  std::string p = plan_prompt("Add b", used);
  EXPECT_THAT(p, HasSubstr("Requirement:\nAdd b\n"));
  // The snippet text has no final newline, so one is added before the closing fence.
  EXPECT_THAT(p, HasSubstr("Path: src/a.cpp (lines 3-4)\n```\nvoid a();\n```\n"));
  EXPECT_THAT(ask_prompt("Why a?", {}), HasSubstr("Question:\nWhy a?\n"));
  EXPECT_THAT(ask_prompt("Why a?", {}), HasSubstr("(no code of the project matched)"));
}

TEST(AgentModel, PlanTodosAreTheListItemsOfTheReply) {
  std::vector<CodeSnippet> used = {snip("src/a.cpp", 1, 2, 1), snip("src/b.cpp", 1, 2, 1)};
  std::string reply =
      "Here is the plan:\n"
      "1. Change src/a.cpp to add the flag\n"
      "2) Wire it through src/b.cpp and src/a.cpp\n"
      "- [ ] Update docs\n"
      "* Verify with the tests\n"
      "-not an item\n"
      "12.5 percent is not an item either\n"
      "Thanks.\n";
  auto plan = model_plan("Add flag", "m1", reply, used);
  EXPECT_EQ(plan["mode"], "model");
  EXPECT_EQ(plan["model"], "m1");
  // The "plan" field is the reply trimmed, here only its final newline removed.
  EXPECT_EQ(plan["plan"], std::string(reply.substr(0, reply.size() - 1)));
  std::vector<std::string> contents;
  for (const auto& t : plan["todos"]) contents.push_back(t["content"]);
  // The intro line, "-not an item" (no space after the marker), "12.5 ..." (no space after "12.")
  // and "Thanks." are not list items.
  EXPECT_THAT(contents, ElementsAre("Change src/a.cpp to add the flag",
                                    "Wire it through src/b.cpp and src/a.cpp", "Update docs",
                                    "Verify with the tests"));
  // Files follow snippet order, a then b, although the item mentions b.cpp first.
  EXPECT_EQ(plan["todos"][1]["files"], nlohmann::json({"src/a.cpp", "src/b.cpp"}));
  EXPECT_EQ(plan["todos"][3]["sort_order"], 4);
  // Spaces and the newline around the reply are trimmed before "Code used" is appended.
  EXPECT_EQ(model_answer("  It is in a.  \n", used),
            "It is in a.\n\nCode used: src/a.cpp (lines 1-2), src/b.cpp (lines 1-2).");
}

TEST(AgentPaths, TestFileRecognition) {
  struct Case {
    const char* path;
    bool test;
  };
  // The false cases cover near-misses: "contest" and "attestation" contain "test" without a
  // matching suffix, "Test" has no prefix, and a bare "tests" has no directory part.
  const Case cases[] = {
      {"tests/foo.cpp", true},     {"src/test/Foo.java", true}, {"pkg/__tests__/x.js", true},
      {"src/foo_test.cpp", true},  {"test_foo.py", true},       {"web/foo.test.ts", true},
      {"src/FooTest.java", true},  {"src/FooTests.cs", true},   {"lib/foo-test.js", true},
      {"src/foo.cpp", false},      {"src/contest.cpp", false},  {"src/Test.java", false},
      {"src/latest/x.cpp", false}, {"attestation.go", false},   {"tests", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_test_path(c.path), c.test);
  }
}

}  // namespace
}  // namespace korvo::backend
