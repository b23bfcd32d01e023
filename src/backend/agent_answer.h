// The plan and ask agents of korvo-backend, minus I/O: given a requirement or
// question and the code snippets the retrieval found for it, build either a
// local, deterministic answer or the prompt for a model and the answer from
// its reply. Pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::backend {

// One retrieved piece of code, best first.
struct CodeSnippet {
  std::string path;
  int start_line = 0;  // 1-based, inclusive
  int end_line = 0;
  std::string text;
  double score = 0;
};

// At most this many distinct files are named by a plan or an answer.
inline constexpr size_t kMaxAgentFiles = 5;
// Snippets given to a model are cut to this many bytes in total.
inline constexpr size_t kMaxModelContextBytes = 24000;

// The snippets an answer uses: ordered best first (score, then path, then
// line, so that equal scores give the same answer on every run), from at most
// kMaxAgentFiles distinct files, at most kMaxSnippetsPerFile per file, and at
// most max_bytes of snippet text in total (the first snippet always counts).
inline constexpr size_t kMaxSnippetsPerFile = 2;
std::vector<CodeSnippet> select_snippets(std::vector<CodeSnippet> snippets,
                                         size_t max_bytes = kMaxModelContextBytes);

// The functions below use every snippet they are given, in the given order.

// A draft plan: one todo per relevant file (test files go into the last,
// verification step instead), ending with a verification step. The answer
// names the code it used under "code_used" and says it was made locally.
nlohmann::json local_plan(std::string_view requirement, const std::vector<CodeSnippet>& snippets);

// A short answer citing the most relevant files and their snippets, ending
// with the list of code used.
std::string local_answer(std::string_view question, const std::vector<CodeSnippet>& snippets);

// Prompts for a model, with the snippets as context.
std::string plan_prompt(std::string_view requirement, const std::vector<CodeSnippet>& snippets);
std::string ask_prompt(std::string_view question, const std::vector<CodeSnippet>& snippets);

// Answers built from a model's reply. The plan keeps the reply's text and
// the list items found in it as todos; both name the code used.
nlohmann::json model_plan(std::string_view requirement, std::string_view model,
                          std::string_view reply, const std::vector<CodeSnippet>& snippets);
std::string model_answer(std::string_view reply, const std::vector<CodeSnippet>& snippets);

// "src/a.cpp (lines 3-9), src/b.cpp (lines 1-4)" or "none".
std::string code_used_line(const std::vector<CodeSnippet>& snippets);
// The snippets as a JSON list of {path, start_line, end_line, score}.
nlohmann::json code_used_json(const std::vector<CodeSnippet>& snippets);

// Whether a path looks like a test file (a tests/ or test/ directory, or a
// name such as foo_test.cpp, test_foo.py, foo.test.ts, FooTest.java).
bool is_test_path(std::string_view path);

}  // namespace korvo::backend
