/*
 * Turns a coding request into a clearer prompt, either locally or by building the text sent to a
 * model. local_rewrite writes a Markdown outline in English or Chinese, chosen by
 * is_chinese_request. The outline has a goal restated from the request, the last few conversation
 * turns, the files and line ranges of the matched snippets, open questions and acceptance
 * criteria, with the questions and criteria picked by keyword tests on the lowercased request.
 * model_prompt puts the whole history and the snippet texts ahead of an instruction that asks for
 * the answer between tags. reply_content takes the answer back out of those tags, and
 * neutralize_answer_tags turns tag text inside other text into something the pattern no longer
 * finds. stream_body cuts a finished text into "data:" events, each carrying a JSON object, and
 * ends them with a [DONE] event.
 */
#include "backend/enhancer_rewrite.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

// ---- Characters ----

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// Scans one code point at a time, noting where the first non-white one starts and where the last
// one ends. begin keeps its start value of s.size() when no such code point exists, so empty or
// all-blank input gives an empty view.
std::string_view trim_text(std::string_view s) {
  size_t begin = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!utf8::is_white_space(utf8::next(s, &i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

// White-space runs become one blank; ends trimmed.
std::string collapse(std::string_view s) {
  std::string out;
  bool blank = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = utf8::next(s, &i);
    if (utf8::is_white_space(c)) {
      // blank is set only once something has been written, so leading white space adds nothing. A
      // trailing run sets blank, but no character follows to emit the space, so the end is trimmed
      // as well: "  a \t b  " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

// At most `max_chars` characters, "…" marking a cut.
std::string shorten(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    utf8::next(s, &i);
    ++n;
  }
  // Reaching the end means the text held at most max_chars characters, so it comes back whole with
  // no mark. Otherwise it is cut after the max_chars-th code point: "abcdef" with 4 gives "abcd…".
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\u2026";
}

size_t non_blank_chars(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) n += utf8::is_white_space(utf8::next(s, &i)) ? 0 : 1;
  return n;
}

// Counts the moves from white space into a non-white run, so "fix  the bug" gives 3 and an
// all-blank text gives 0.
size_t word_count(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    bool blank = utf8::is_white_space(utf8::next(s, &i));
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// ASCII only, so in mentions() any byte of a multi-byte character before a stem counts as a word
// boundary.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a word of `lower` begins with one of the stems (ASCII stems), or
// the text holds one of the (Chinese) phrases anywhere.
bool mentions(const std::string& lower, std::initializer_list<std::string_view> stems,
              std::initializer_list<std::string_view> phrases = {}) {
  for (std::string_view stem : stems) {
    // Every occurrence is tried, not only the first: in "prefix the fix" the "fix" inside "prefix"
    // follows 'e' and is passed over, and the later one, after a blank, matches. A stem only has
    // to start a word, so "failed" matches "fail" and "optimise" matches "optimi".
    for (size_t pos = lower.find(stem); pos != std::string::npos; pos = lower.find(stem, pos + 1)) {
      if (pos == 0 || !is_alnum(lower[pos - 1])) return true;
    }
  }
  for (std::string_view p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// ---- Texts ----

struct Texts {
  // Section headings, then the fallback lines for the goal and file sections, the q_ questions and
  // c_ criteria picked by local_rewrite, the speaker names, and the pieces that wrap a file's line
  // ranges and mark test files.
  std::string_view goal, conversation, files, questions, criteria;
  std::string_view empty_goal, no_code, no_match;
  std::string_view q_brief, q_bug, q_test, q_perf, q_refactor, q_files, q_scope;
  std::string_view c_goal, c_files, c_bug, c_perf, c_tests, c_unrelated;
  std::string_view user, assistant;
  std::string_view lines_open, range_sep, lines_close, test_mark;
};

// Aggregate initialisation is by position, so the strings here and in kChinese must follow the
// field order of Texts; reordering a field swaps texts in both tables without any error.
constexpr Texts kEnglish = {
    "Goal",
    "Conversation so far",
    "Relevant files",
    "Open questions",
    "Acceptance criteria",
    "The request is empty: say what should be done.",
    "No code was sent with the request: name the files or modules to change.",
    "No uploaded code matched the request: name the files or modules to change.",
    "The request is brief: what exact behaviour is expected, for which inputs and edge cases?",
    "How is the fault reproduced, and what is the expected versus the actual behaviour?",
    "Which test framework and which cases should cover the change?",
    "What target figure should be reached, and how will it be measured?",
    "Must existing callers and public interfaces keep working unchanged?",
    "Which files or modules does the change concern?",
    "Are there constraints (dependencies, compatibility, style) the change must respect?",
    "The goal above is met as stated.",
    "Changes stay within the files that need them, starting with those listed above.",
    "A test reproduces the fault and passes with the fix.",
    "A benchmark shows that the target figure is reached.",
    "Existing tests pass, and the new behaviour is covered by tests.",
    "Nothing unrelated is reformatted or rewritten.",
    "User",
    "Assistant",
    " (lines ",
    ", ",
    ")",
    " (tests)",
};

constexpr Texts kChinese = {
    "\u76EE\u6807",                    // 目标
    "\u5BF9\u8BDD\u4E0A\u4E0B\u6587",  // 对话上下文
    "\u76F8\u5173\u6587\u4EF6",        // 相关文件
    "\u5F85\u786E\u8BA4\u95EE\u9898",  // 待确认问题
    "\u9A8C\u6536\u6807\u51C6",        // 验收标准
    "\u8BF7\u6C42\u4E3A\u7A7A\uFF1A\u8BF7\u8BF4\u660E\u9700\u8981\u505A\u4EC0\u4E48\u3002",
    "\u8BF7\u6C42\u672A\u9644\u5E26\u4EE3\u7801\uFF1A\u8BF7\u6307\u660E\u9700\u8981\u4FEE\u6539"
    "\u7684\u6587\u4EF6\u6216\u6A21\u5757\u3002",
    "\u5DF2\u4E0A\u4F20\u7684\u4EE3\u7801\u4E2D\u6CA1\u6709\u4E0E\u8BF7\u6C42\u5339\u914D\u7684"
    "\u5185\u5BB9\uFF1A\u8BF7\u6307\u660E\u9700\u8981\u4FEE\u6539\u7684\u6587\u4EF6\u6216\u6A21"
    "\u5757\u3002",
    "\u8BF7\u6C42\u8F83\u7B80\u77ED\uFF1A\u5177\u4F53\u671F\u671B\u7684\u884C\u4E3A\u662F\u4EC0"
    "\u4E48\uFF1F\u6D89\u53CA\u54EA\u4E9B\u8F93\u5165\u548C\u8FB9\u754C\u60C5\u51B5\uFF1F",
    "\u5982\u4F55\u590D\u73B0\u8BE5\u95EE\u9898\uFF1F\u671F\u671B\u884C\u4E3A\u4E0E\u5B9E\u9645"
    "\u884C\u4E3A\u5206\u522B\u662F\u4EC0\u4E48\uFF1F",
    "\u5E94\u4F7F\u7528\u54EA\u4E2A\u6D4B\u8BD5\u6846\u67B6\uFF0C\u8986\u76D6\u54EA\u4E9B\u7528"
    "\u4F8B\uFF1F",
    "\u9700\u8981\u8FBE\u5230\u4EC0\u4E48\u6307\u6807\uFF1F\u5982\u4F55\u6D4B\u91CF\uFF1F",
    "\u73B0\u6709\u8C03\u7528\u65B9\u548C\u516C\u5171\u63A5\u53E3\u662F\u5426\u5FC5\u987B\u4FDD"
    "\u6301\u4E0D\u53D8\uFF1F",
    "\u6B64\u6B21\u4FEE\u6539\u6D89\u53CA\u54EA\u4E9B\u6587\u4EF6\u6216\u6A21\u5757\uFF1F",
    "\u662F\u5426\u6709\u5FC5\u987B\u9075\u5B88\u7684\u7EA6\u675F\uFF08\u4F9D\u8D56\u3001\u517C"
    "\u5BB9\u6027\u3001\u4EE3\u7801\u98CE\u683C\uFF09\uFF1F",
    "\u6309\u4E0A\u8FF0\u76EE\u6807\u5B8C\u6210\u4FEE\u6539\u3002",
    "\u4FEE\u6539\u4EC5\u9650\u4E8E\u5FC5\u8981\u7684\u6587\u4EF6\uFF0C\u4F18\u5148\u4ECE\u4E0A"
    "\u9762\u5217\u51FA\u7684\u6587\u4EF6\u5F00\u59CB\u3002",
    "\u6709\u6D4B\u8BD5\u80FD\u590D\u73B0\u8BE5\u95EE\u9898\uFF0C\u5E76\u5728\u4FEE\u590D\u540E"
    "\u901A\u8FC7\u3002",
    "\u57FA\u51C6\u6D4B\u8BD5\u8868\u660E\u8FBE\u5230\u4E86\u76EE\u6807\u6307\u6807\u3002",
    "\u73B0\u6709\u6D4B\u8BD5\u5168\u90E8\u901A\u8FC7\uFF0C\u65B0\u884C\u4E3A\u6709\u6D4B\u8BD5"
    "\u8986\u76D6\u3002",
    "\u4E0D\u6539\u52A8\u3001\u4E0D\u91CD\u65B0\u683C\u5F0F\u5316\u65E0\u5173\u4EE3\u7801\u3002",
    "\u7528\u6237",
    "\u52A9\u624B",  // 用户, 助手
    "\uFF08\u7B2C ",
    "\u3001",
    " \u884C\uFF09",
    "\uFF08\u6D4B\u8BD5\uFF09",  // （第 a-b、c-d 行）（测试）
};

constexpr std::string_view kTemplateMarker = "Here is my original instruction:";
// Neither tag has its closing '>', so neutralize_answer_tags also catches tags that carry
// attributes or blanks before the bracket, as answer_pattern accepts them.
constexpr std::string_view kOpenTag = "<ravadur-enhanced-prompt";
constexpr std::string_view kCloseTag = "</ravadur-enhanced-prompt";

// (?s) lets the dot cross line ends; the lazy group stops at the first closing tag, and the \s* on
// either side keeps surrounding blank lines out of the capture. As a function-local static, the
// pattern is compiled once, on first use.
const RE2& answer_pattern() {
  static const RE2 pattern(
      R"((?s)<ravadur-enhanced-prompt(?:\s+[^>]*)?>\s*(.*?)\s*</ravadur-enhanced-prompt\s*>)");
  return pattern;
}

// The request as a goal sentence: a one-line request is tidied (blanks
// collapsed, first letter capitalised, a final full stop added); a request of
// several lines is kept as written.
std::string restate(std::string_view request, bool chinese, const Texts& t) {
  std::string_view trimmed = trim_text(request);
  if (trimmed.empty()) return std::string(t.empty_goal);
  // A request of several lines is returned trimmed but otherwise as written, so line breaks and
  // code blocks keep their layout.
  if (trimmed.find('\n') != std::string_view::npos) return std::string(trimmed);
  std::string goal = collapse(trimmed);
  // goal is not empty here, because trimmed held a non-white character and collapse keeps it. Only
  // an ASCII lowercase first byte is raised.
  if (goal[0] >= 'a' && goal[0] <= 'z') goal[0] = static_cast<char>(goal[0] - 'a' + 'A');
  char last = goal.back();
  // An ending letter, digit, closing bracket, backtick or quote gets a full stop, so "fix the
  // parser" becomes "Fix the parser."; other ASCII endings such as '?' or '!' are left alone.
  if (is_alnum(last) || last == ')' || last == '`' || last == '"' || last == '\'') {
    goal += chinese ? "\u3002" : ".";
  } else if (chinese && !goal.ends_with("\u3002") && !goal.ends_with("\uFF01") &&
             !goal.ends_with("\uFF1F") && static_cast<unsigned char>(last) >= 0x80) {
    // In a Chinese request, a goal ending in some other non-ASCII character gets the same mark
    // appended unless it already ends with one of the three marks checked.
    goal += "\u3002";
  }
  return goal;
}

struct FileRanges {
  std::string path;
  std::vector<std::pair<int, int>> ranges;
};

// Groups snippets by path in order of first appearance, keeping each file's ranges in snippet
// order: a.c 1-5, b.c 2-3, a.c 9-12 give a.c with 1-5 and 9-12, then b.c with 2-3.
std::vector<FileRanges> by_file(const std::vector<CodeSnippet>& snippets) {
  std::vector<FileRanges> files;
  for (const CodeSnippet& s : snippets) {
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const FileRanges& f) { return f.path == s.path; });
    if (it == files.end()) {
      files.push_back({s.path, {}});
      // push_back may reallocate and invalidate the old iterator, so it is taken afresh from
      // end().
      it = files.end() - 1;
    }
    it->ranges.emplace_back(s.start_line, s.end_line);
  }
  return files;
}

// Roles other than user and assistant are shown exactly as they were given.
std::string speaker(std::string_view role, const Texts& t) {
  if (role == "user") return std::string(t.user);
  if (role == "assistant") return std::string(t.assistant);
  return std::string(role);
}

void bullets(std::string* out, const std::vector<std::string_view>& items) {
  for (std::string_view item : items) {
    out->append("- ");
    out->append(item);
    out->append("\n");
  }
}

// Searching resumes after the inserted text, so the replacement itself is never searched again.
void replace_all(std::string* text, std::string_view from, std::string_view to) {
  for (size_t pos = text->find(from); pos != std::string::npos;
       pos = text->find(from, pos + to.size())) {
    text->replace(pos, from.size(), to);
  }
}

}  // namespace

bool is_chinese_request(std::string_view text) {
  size_t chinese = 0, i = 0;
  while (i < text.size()) chinese += is_cjk(utf8::next(text, &i)) ? 1 : 0;
  if (chinese == 0) return false;
  if (chinese >= 3) return true;
  size_t total = non_blank_chars(text);
  return total > 0 && static_cast<double>(chinese) / static_cast<double>(total) >= 0.1;
}

std::string request_from_message(std::string_view message) {
  // The first marker is the template's own; the request itself may quote it.
  size_t pos = message.find(kTemplateMarker);
  // Without the marker, the whole message is the request; with it, everything after the first
  // marker is, less one or two leading line feeds.
  if (pos == std::string_view::npos) return std::string(message);
  std::string_view rest = message.substr(pos + kTemplateMarker.size());
  // The template puts a blank line between the marker and the request.
  if (rest.starts_with("\n\n"))
    rest.remove_prefix(2);
  else if (rest.starts_with("\n"))
    rest.remove_prefix(1);
  return std::string(rest);
}

std::string local_rewrite(const EnhanceInput& input, const std::vector<CodeSnippet>& snippets) {
  const bool zh = is_chinese_request(input.request);
  const Texts& t = zh ? kChinese : kEnglish;
  const std::string lower = strings::to_lower(input.request);
  const bool empty = trim_text(input.request).empty();
  // Chinese is measured in non-blank characters, because its words are not separated by blanks,
  // and other text in words: "fix the login bug" has 4 words, under 6, so it counts as brief.
  const bool brief =
      !empty && (zh ? non_blank_chars(input.request) < 10 : word_count(input.request) < 6);
  // The flags are independent and each adds its own question or criterion below: "fix the slow
  // test" sets bug, perf and test all at once.
  const bool bug = mentions(
      lower, {"fix", "bug", "error", "crash", "fail", "broken", "exception", "panic", "wrong"},
      {"\u4FEE\u590D", "\u9519\u8BEF", "\u5D29\u6E83", "\u5931\u8D25", "\u5F02\u5E38",
       "\u62A5\u9519"});
  const bool test = mentions(lower, {"test"}, {"\u6D4B\u8BD5"});
  const bool perf =
      mentions(lower, {"fast", "slow", "perf", "optimi", "speed", "latency", "memory"},
               {"\u6027\u80FD", "\u6162", "\u4F18\u5316", "\u901F\u5EA6", "\u5185\u5B58"});
  const bool refactor =
      mentions(lower, {"rename", "refactor", "move", "extract", "split"},
               {"\u91CD\u547D\u540D", "\u91CD\u6784", "\u6539\u540D", "\u8FC1\u79FB"});
  const auto files = by_file(snippets);

  std::string out;
  out += "## " + std::string(t.goal) + "\n";
  out += restate(input.request, zh, t) + "\n";

  if (!input.history.empty()) {
    out += "\n## " + std::string(t.conversation) + "\n";
    // Only the last four turns are shown, each collapsed to one line and cut to 200 characters;
    // with 6 turns, first is 2, so turns 2 to 5 appear.
    size_t first = input.history.size() > 4 ? input.history.size() - 4 : 0;
    for (size_t i = first; i < input.history.size(); ++i) {
      const EnhanceTurn& turn = input.history[i];
      out += "- " + speaker(turn.role, t) + ": " + shorten(collapse(turn.content), 200) + "\n";
    }
  }

  out += "\n## " + std::string(t.files) + "\n";
  // code_listed tells "code was sent but nothing matched" apart from "no code was sent at all".
  if (files.empty()) {
    out += "- " + std::string(input.code_listed ? t.no_match : t.no_code) + "\n";
  }
  for (const FileRanges& f : files) {
    out += "- `" + f.path + "`" + std::string(t.lines_open);
    for (size_t i = 0; i < f.ranges.size(); ++i) {
      if (i > 0) out += t.range_sep;
      out += std::to_string(f.ranges[i].first) + "-" + std::to_string(f.ranges[i].second);
    }
    out += t.lines_close;
    if (is_test_path(f.path)) out += t.test_mark;
    out += "\n";
  }

  std::vector<std::string_view> questions;
  if (empty || brief) questions.push_back(t.q_brief);
  if (bug) questions.push_back(t.q_bug);
  if (test) questions.push_back(t.q_test);
  if (perf) questions.push_back(t.q_perf);
  if (refactor) questions.push_back(t.q_refactor);
  if (files.empty()) questions.push_back(t.q_files);
  // The scope question always comes last, so the section is never empty.
  questions.push_back(t.q_scope);
  out += "\n## " + std::string(t.questions) + "\n";
  bullets(&out, questions);

  // c_goal, c_tests and c_unrelated are always present, so the criteria list has at least three
  // lines.
  std::vector<std::string_view> criteria = {t.c_goal};
  if (!files.empty()) criteria.push_back(t.c_files);
  if (bug) criteria.push_back(t.c_bug);
  if (perf) criteria.push_back(t.c_perf);
  criteria.push_back(t.c_tests);
  criteria.push_back(t.c_unrelated);
  out += "\n## " + std::string(t.criteria) + "\n";
  bullets(&out, criteria);
  // bullets ends each line with "\n" and the criteria are never empty, so the last character is
  // always that line feed.
  out.pop_back();  // no line feed after the last line
  return out;
}

// Unlike local_rewrite, the whole history and every snippet text go in uncut, and the speaker
// names are always the English ones. A non-empty instruction replaces the built-in rewrite
// request, and input.request is then not added at all.
std::string model_prompt(const EnhanceInput& input, const std::vector<CodeSnippet>& snippets,
                         std::string_view instruction) {
  std::string out;
  if (!input.history.empty()) {
    out += "Conversation so far:\n";
    for (const EnhanceTurn& turn : input.history) {
      out += speaker(turn.role, kEnglish) + ": " + turn.content + "\n";
    }
    out += "\n";
  }
  if (!snippets.empty()) {
    out += "Code from the project that may be relevant:\n\n";
    for (const CodeSnippet& s : snippets) {
      out += "Path: " + s.path + " (lines " + std::to_string(s.start_line) + "-" +
             std::to_string(s.end_line) + ")\n" + s.text + "\n\n";
    }
  }
  if (!instruction.empty()) {
    out += instruction;
  } else {
    out +=
        "Rewrite the instruction below into a clearer, more specific prompt for a coding "
        "assistant. State the goal, the files involved, open questions and acceptance criteria. "
        "Correct mistakes, keep code in triple backticks unchanged, and do not use any tools. "
        "Reply with the enhanced prompt only, between <ravadur-enhanced-prompt> and "
        "</ravadur-enhanced-prompt>.\n\nInstruction:\n";
    out += input.request;
    // The line asking for a Chinese reply is added only when there are no guidelines and the
    // request counts as Chinese.
    if (input.guidelines.empty() && is_chinese_request(input.request)) {
      out += "\n\n\u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002";
    }
  }
  if (!input.guidelines.empty()) out += "\n\n" + input.guidelines;
  return out;
}

// Takes the trimmed text between the first tag pair. If there is no pair, or the pair holds only
// white space, the whole reply is returned trimmed.
std::string reply_content(std::string_view reply) {
  re2::StringPiece capture;
  if (RE2::PartialMatch(re2::StringPiece(reply.data(), reply.size()), answer_pattern(), &capture)) {
    std::string_view inner = trim_text(std::string_view(capture.data(), capture.size()));
    if (!inner.empty()) return std::string(inner);
  }
  return std::string(trim_text(reply));
}

// Both tag forms are rewritten to begin with "&lt;", so answer_pattern no longer sees tags inside
// the text.
std::string neutralize_answer_tags(std::string_view text) {
  std::string out(text);
  replace_all(&out, kCloseTag, "&lt;/ravadur-enhanced-prompt");
  replace_all(&out, kOpenTag, "&lt;ravadur-enhanced-prompt");
  return out;
}

std::string stream_body(std::string_view text, size_t piece_bytes) {
  // With a piece size of 0, utf8::floor would give 0 every time and each piece would be forced to
  // one character; clamping to 1 gives that result directly.
  if (piece_bytes == 0) piece_bytes = 1;
  std::string out;
  auto emit = [&](std::string_view piece) {
    out += "data: ";
    // error_handler_t::replace makes nlohmann::json replace invalid UTF-8 in the output instead of
    // throwing.
    out += nlohmann::json{{"text", piece}}.dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
    out += "\n\n";
  };
  // Empty text still produces one event with empty text before [DONE].
  if (text.empty()) emit("");
  while (!text.empty()) {
    size_t n = utf8::floor(text, piece_bytes);
    // Taking one whole character when the cut length is 0 means a piece may exceed piece_bytes,
    // but the loop always moves forward.
    if (n == 0) {  // one character longer than a piece
      size_t i = 0;
      utf8::next(text, &i);
      n = i;
    }
    // Prefer ending a piece at a line end.
    size_t nl = text.substr(0, n).rfind('\n');
    // The final piece is never shortened. Otherwise a line feed inside the piece ends it:
    // "ab\ncdef" with 5-byte pieces gives "ab\n" and then "cdef".
    if (nl != std::string_view::npos && n < text.size()) n = nl + 1;
    emit(text.substr(0, n));
    text.remove_prefix(n);
  }
  // A [DONE] event always comes last, after every text event.
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace korvo::backend
