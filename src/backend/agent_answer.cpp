/*
 * Turns a requirement or question and its retrieved snippets into answers. select_snippets ranks
 * and caps the snippets. local_plan and local_answer build deterministic JSON plans or text from
 * them, the two prompt builders embed them as fenced context, and model_plan and model_answer
 * shape a model's reply the same way. group_by_file backs every output that names files, so a path
 * appears in the order of its first snippet and its line ranges keep snippet order. Nothing is
 * shared between calls.
 */
#include "backend/agent_answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Byte cap for the brief quote of a requirement or question; utf8::floor moves the cut back to a
// character boundary, so the kept part can be a little shorter.
constexpr size_t kShortTextBytes = 120;
// local_answer shows at most this many lines of each snippet, followed by an indented "..." line
// when more remain.
constexpr size_t kExcerptLines = 6;
// An excerpt line longer than this is cut silently, with no marker, after its trailing space is
// trimmed.
constexpr size_t kExcerptLineBytes = 160;

// The first line of a text, trimmed and cut on a character boundary, so that
// a long requirement is quoted once in full (the "requirement" member) and
// only briefly inside each todo.
std::string short_text(std::string_view text) {
  std::string_view t = strings::trim(text);
  size_t nl = t.find('\n');
  // Any newline marks the text as cut, so "Fix a\nmore" gives "Fix a..." even though its first
  // line is short.
  bool cut = nl != std::string_view::npos;
  if (cut) t = strings::trim_end(t.substr(0, nl));
  if (t.size() > kShortTextBytes) {
    // For 200 ASCII bytes with no newline, this keeps 120 bytes, and the result is 123 bytes with
    // the "...".
    t = t.substr(0, utf8::floor(t, kShortTextBytes));
    cut = true;
  }
  return cut ? std::string(t) + "..." : std::string(t);
}

// "7" or "3-9", or "" when the snippet has no line numbers.
std::string range_text(const CodeSnippet& s) {
  // A start of zero or less means the snippet has no line numbers. An end at or before the start
  // collapses to one line, so 7..7 and 7..3 both give "7".
  if (s.start_line <= 0) return "";
  if (s.end_line <= s.start_line) return std::to_string(s.start_line);
  return fmt::format("{}-{}", s.start_line, s.end_line);
}

// "line 7", "lines 3-9", "lines 3-9, 12".
std::string lines_label(const std::vector<std::string>& ranges) {
  if (ranges.size() == 1 && ranges[0].find('-') == std::string::npos) return "line " + ranges[0];
  std::string out = "lines ";
  for (size_t i = 0; i < ranges.size(); ++i) out += (i ? ", " : "") + ranges[i];
  return out;
}

// Distinct paths in first-seen order with the line ranges of their snippets.
struct FileRanges {
  std::string path;
  std::vector<std::string> ranges;
};

// The map holds each path's index into files, so a repeated path appends to the entry its first
// snippet made. For a.cpp 3-9, b.cpp without lines, then a.cpp 12, the result is a.cpp ["3-9",
// "12"] followed by b.cpp [].
std::vector<FileRanges> group_by_file(const std::vector<CodeSnippet>& snippets) {
  std::vector<FileRanges> files;
  std::map<std::string, size_t, std::less<>> index;
  for (const auto& s : snippets) {
    // emplace leaves an existing entry untouched and returns it, so the stored index is always the
    // first-seen position.
    auto [it, inserted] = index.emplace(s.path, files.size());
    if (inserted) files.push_back({s.path, {}});
    std::string range = range_text(s);
    if (!range.empty()) files[it->second].ranges.push_back(std::move(range));
  }
  return files;
}

std::string describe(const FileRanges& f) {
  // A file none of whose snippets had line numbers is named by its path alone.
  if (f.ranges.empty()) return f.path;
  return fmt::format("{} ({})", f.path, lines_label(f.ranges));
}

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

json todo(std::string content, int order, std::vector<std::string> files) {
  return json{{"content", std::move(content)},
              {"status", "pending"},
              {"sort_order", order},
              {"files", std::move(files)}};
}

std::string excerpt(std::string_view text) {
  std::string out;
  // Trailing blank lines are dropped first, so they neither show nor count toward kExcerptLines.
  auto lines = strings::split(text, '\n');
  while (!lines.empty() && strings::trim(lines.back()).empty()) lines.pop_back();
  size_t shown = 0;
  for (auto line : lines) {
    if (shown == kExcerptLines) {
      out += "    ...\n";
      break;
    }
    line = strings::trim_end(line);
    if (line.size() > kExcerptLineBytes)
      line = line.substr(0, utf8::floor(line, kExcerptLineBytes));
    out += "    ";
    out += line;
    out += '\n';
    ++shown;
  }
  return out;
}

std::string context_block(const std::vector<CodeSnippet>& snippets) {
  // Even with no snippets the prompt gets a line telling the model that nothing matched.
  if (snippets.empty()) return "(no code of the project matched)\n";
  std::string out;
  for (const auto& s : snippets) {
    std::string range = range_text(s);
    out += range.empty() ? fmt::format("Path: {}\n", s.path)
                         : fmt::format("Path: {} ({})\n", s.path, lines_label({range}));
    out += "```\n";
    out += s.text;
    // The closing fence must start its own line, so "void a();" gets a newline before the "```".
    if (!s.text.empty() && s.text.back() != '\n') out += '\n';
    out += "```\n\n";
  }
  return out;
}

// The text of a list item ("- x", "* x", "+ x", "1. x", "2) x", "- [ ] x"),
// or empty when the line is not one.
std::string list_item(std::string_view line) {
  line = strings::trim(line);
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // A leading number must be directly followed by '.' or ')'. "12.5 percent" passes here but fails
  // the whitespace check below, because '5' follows the marker.
  if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
    line.remove_prefix(digits + 1);
  } else if (!line.empty() && (line[0] == '-' || line[0] == '*' || line[0] == '+')) {
    line.remove_prefix(1);
  } else {
    return "";
  }
  // The marker must be followed by a space or tab, or end the line. This rejects "-not". A bare
  // "-" yields an empty item, which callers treat as no item.
  if (!line.empty() && line[0] != ' ' && line[0] != '\t') return "";
  line = strings::trim_start(line);
  // The checkbox prefix is four bytes with its space, so "- [ ] Update docs" yields "Update docs".
  if (line.starts_with("[ ] ") || line.starts_with("[x] ") || line.starts_with("[X] ")) {
    line = strings::trim_start(line.substr(4));
  }
  return std::string(strings::trim_end(line));
}

}  // namespace

std::vector<CodeSnippet> select_snippets(std::vector<CodeSnippet> snippets, size_t max_bytes) {
  // Score, path and start line form the order, so the result does not depend on the input order
  // unless snippets tie on all three; those keep their input order.
  std::stable_sort(snippets.begin(), snippets.end(),
                   [](const CodeSnippet& a, const CodeSnippet& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.path != b.path) return a.path < b.path;
                     return a.start_line < b.start_line;
                   });
  std::vector<CodeSnippet> chosen;
  std::map<std::string, size_t, std::less<>> per_file;
  size_t bytes = 0;
  for (auto& s : snippets) {
    auto it = per_file.find(s.path);
    // A new path is refused once kMaxAgentFiles distinct paths are chosen, but lower-scored
    // snippets of paths already chosen can still come in.
    if (it == per_file.end() && per_file.size() == kMaxAgentFiles) continue;
    if (it != per_file.end() && it->second == kMaxSnippetsPerFile) continue;
    // The first snippet is taken whatever its size. A later one that would pass the budget is
    // skipped without ending the loop, so a smaller one further down can still fit. With a budget
    // of 600, sizes 500, 800 and 100 give 500 taken, 800 skipped and 100 taken (total 600).
    if (!chosen.empty() && bytes + s.text.size() > max_bytes) continue;
    bytes += s.text.size();
    // Only chosen snippets are counted, so a skipped snippet uses no file slot and no per-file
    // quota.
    ++per_file[s.path];
    chosen.push_back(std::move(s));
  }
  return chosen;
}

bool is_test_path(std::string_view path) {
  auto parts = strings::split(path, '/');
  // Every segment but the last is a directory, compared whole and case-insensitively. "latest"
  // does not match, and a bare "tests" is treated as a file name, not a test.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string dir = strings::to_lower(parts[i]);
    if (dir == "test" || dir == "tests" || dir == "__tests__" || dir == "testing") return true;
  }
  std::string_view name = parts.back();
  // The stem runs up to the first dot, so foo.test.ts has stem "foo". A name without a dot is its
  // own stem.
  std::string_view stem = name.substr(0, name.find('.'));
  std::string lower = strings::to_lower(name);
  std::string lower_stem = strings::to_lower(stem);
  // The CamelCase suffixes are case-sensitive and need a non-empty prefix. "FooTest" and
  // "FooTests" match; "Test" and "contest" do not.
  return lower.starts_with("test_") || lower_stem.ends_with("_test") ||
         lower_stem.ends_with("_tests") || lower_stem.ends_with("-test") ||
         lower.find(".test.") != std::string::npos || (stem.size() > 4 && stem.ends_with("Test")) ||
         (stem.size() > 5 && stem.ends_with("Tests"));
}

std::string code_used_line(const std::vector<CodeSnippet>& snippets) {
  auto files = group_by_file(snippets);
  // No snippets give "none", which callers splice into "Code used: ...".
  if (files.empty()) return "none";
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + describe(f);
  return out;
}

json code_used_json(const std::vector<CodeSnippet>& snippets) {
  json list = json::array();
  // There is one entry per snippet, in the given order, so a path can repeat, unlike the per-file
  // code_used_line.
  for (const auto& s : snippets) {
    list.push_back(json{{"path", s.path},
                        {"start_line", s.start_line},
                        {"end_line", s.end_line},
                        {"score", s.score}});
  }
  return list;
}

json local_plan(std::string_view requirement, const std::vector<CodeSnippet>& snippets) {
  const std::string req = short_text(requirement);
  auto files = group_by_file(snippets);
  std::vector<std::string> tests;
  json todos = json::array();
  int order = 0;
  for (const auto& f : files) {
    if (is_test_path(f.path)) {
      tests.push_back(f.path);
      continue;
    }
    todos.push_back(todo(fmt::format("Update {} for: {}", describe(f), req), ++order, {f.path}));
  }
  // When every file is a test file, or there are none, a find step is added, so the plan never
  // consists of verification alone.
  if (todos.empty()) {
    todos.push_back(todo(fmt::format("Find the code that has to change for: {} (no uploaded "
                                     "source file matched it)",
                                     req),
                         ++order, {}));
  }
  if (tests.empty()) {
    todos.push_back(
        todo(fmt::format(
                 "Verify: build the project and run its tests, adding a test that covers: {}", req),
             ++order, {}));
  } else {
    todos.push_back(todo(fmt::format("Verify: build the project, then run and extend the tests in "
                                     "{} so that they cover: {}",
                                     join_paths(tests), req),
                         ++order, tests));
  }

  // Both counts include test files, so four snippets in three files (one of them a test) report "3
  // files".
  std::string summary =
      snippets.empty()
          ? "Draft plan made locally; no uploaded code matched the requirement."
          : fmt::format(
                "Draft plan made locally from {} snippet{} in {} file{} of the uploaded code.",
                snippets.size(), snippets.size() == 1 ? "" : "s", files.size(),
                files.size() == 1 ? "" : "s");
  return json{{"requirement", requirement},
              {"mode", "local"},
              {"summary", std::move(summary)},
              {"todos", std::move(todos)},
              {"code_used", code_used_json(snippets)}};
}

std::string local_answer(std::string_view question, const std::vector<CodeSnippet>& snippets) {
  const std::string q = short_text(question);
  if (snippets.empty()) {
    return fmt::format(
        "No uploaded code matched \"{}\". Index the project and ask again, or use names that "
        "appear in the code.\n\nCode used: none.",
        q);
  }
  std::string out = fmt::format("The code most relevant to \"{}\":\n\n", q);
  int n = 0;
  for (const auto& s : snippets) {
    std::string range = range_text(s);
    // Numbering counts snippets, not files, so one file can appear under several numbers.
    out += range.empty() ? fmt::format("{}. {}\n", ++n, s.path)
                         : fmt::format("{}. {} ({})\n", ++n, s.path, lines_label({range}));
    out += excerpt(s.text);
    out += '\n';
  }
  auto files = group_by_file(snippets);
  out += fmt::format("Code used: {} ({} snippet{} from {} file{} of the uploaded code).",
                     code_used_line(snippets), snippets.size(), snippets.size() == 1 ? "" : "s",
                     files.size(), files.size() == 1 ? "" : "s");
  return out;
}

std::string plan_prompt(std::string_view requirement, const std::vector<CodeSnippet>& snippets) {
  return fmt::format(
      "You are planning a change to a software project. Draft a todo list for the requirement "
      "below.\n"
      "Reply with a numbered list, one task per line. Name the files each task changes. End with "
      "a step that verifies the change (build and tests).\n\n"
      "Requirement:\n{}\n\nRelevant code from the project:\n\n{}",
      requirement, context_block(snippets));
}

std::string ask_prompt(std::string_view question, const std::vector<CodeSnippet>& snippets) {
  return fmt::format(
      "Answer the question below about a software project, briefly and precisely. Cite the files "
      "and lines you rely on. If the code shown does not answer it, say so.\n\n"
      "Question:\n{}\n\nRelevant code from the project:\n\n{}",
      question, context_block(snippets));
}

json model_plan(std::string_view requirement, std::string_view model, std::string_view reply,
                const std::vector<CodeSnippet>& snippets) {
  json todos = json::array();
  int order = 0;
  for (auto line : strings::split(reply, '\n')) {
    std::string item = list_item(line);
    if (item.empty()) continue;
    std::vector<std::string> named;
    // An item names every file whose exact path occurs in its text. Files are listed in first-seen
    // snippet order, not the order the item mentions them.
    for (const auto& f : group_by_file(snippets)) {
      if (item.find(f.path) != std::string::npos) named.push_back(f.path);
    }
    todos.push_back(todo(std::move(item), ++order, std::move(named)));
  }
  return json{{"requirement", requirement},
              {"mode", "model"},
              {"model", model},
              {"plan", strings::trim(reply)},
              {"todos", std::move(todos)},
              {"code_used", code_used_json(snippets)}};
}

std::string model_answer(std::string_view reply, const std::vector<CodeSnippet>& snippets) {
  // The reply is trimmed so that exactly one blank line separates it from the "Code used" line.
  return fmt::format("{}\n\nCode used: {}.", strings::trim(reply), code_used_line(snippets));
}

}  // namespace korvo::backend
