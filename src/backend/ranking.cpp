// Implementation notes: a line is reduced to the query words it holds, as
// bit masks (at most 64 query words count): one for the whole line, one per
// word in order (for phrases), plus whether the line defines something or
// is a comment. A range's score adds up coverage (each word's weight once,
// a little more when it recurs), the best single line and the best three
// neighbouring lines (proximity), pairs of query words side by side
// (phrases, stop words in between allowed), identifiers made of several
// query words, and matches on a definition or in the comment right above
// one.
#include "backend/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <unordered_map>

#include "backend/terms.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

// How far around a range a definition or its comment is looked for.
constexpr size_t kContextBefore = 12;
constexpr size_t kContextAfter = 3;

// Weights of the features against plain coverage (1.0).
constexpr double kBestLineWeight = 0.6;
constexpr double kBestWindowWeight = 0.6;
constexpr double kPhraseWeight = 0.35;
constexpr double kJoinedWeight = 0.8;
constexpr double kDefinitionWeight = 0.6;
constexpr double kDocCommentWeight = 0.5;

// After bm25-like saturation: a word seen tf times counts tf*2.2/(tf+1.2).
double saturate(int tf) { return tf <= 0 ? 0 : tf * 2.2 / (tf + 1.2); }

std::string_view trim_left(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool starts_with_word(std::string_view s, std::string_view word) {
  return s.starts_with(word) && (s.size() == word.size() || s[word.size()] == ' ' ||
                                 s[word.size()] == '(' || s[word.size()] == '\t');
}

bool is_comment_line(std::string_view line) {
  std::string_view t = trim_left(line);
  if (t.starts_with("/*") || t.starts_with("*") || t.starts_with("//") || t.starts_with("\"\"\"") ||
      t.starts_with("--")) {
    return true;
  }
  if (t.starts_with("#")) {
    return !(t.starts_with("#include") || t.starts_with("#define") || t.starts_with("#if") ||
             t.starts_with("#endif") || t.starts_with("#else") || t.starts_with("#undef"));
  }
  return false;
}

bool is_definition_line(std::string_view line) {
  std::string_view t = trim_left(line);
  if (t.empty()) return false;
  for (std::string_view kw : {"def",
                              "class",
                              "func",
                              "fn",
                              "type",
                              "struct",
                              "enum",
                              "union",
                              "interface",
                              "#define",
                              "pub",
                              "async",
                              "function",
                              "module",
                              "impl",
                              "trait",
                              "SYSCALL_DEFINE1",
                              "SYSCALL_DEFINE2",
                              "SYSCALL_DEFINE3",
                              "SYSCALL_DEFINE4",
                              "SYSCALL_DEFINE5",
                              "SYSCALL_DEFINE6"}) {
    if (starts_with_word(t, kw)) return true;
  }
  // C and C++: a declaration at column 0 with a parameter list that is not
  // a statement ("static int f(...)", "void Foo::bar(...) {").
  if (t.size() != line.size()) return false;
  unsigned char c = static_cast<unsigned char>(line[0]);
  if (!(std::isalpha(c) || c == '_')) return false;
  if (line.find('(') == std::string_view::npos) return false;
  std::string_view end = line;
  while (!end.empty() && (end.back() == ' ' || end.back() == '\r' || end.back() == '\t'))
    end.remove_suffix(1);
  if (end.ends_with(";")) return false;
  for (std::string_view kw : {"return", "if", "else", "for", "while", "switch", "case", "goto"}) {
    if (starts_with_word(t, kw)) return false;
  }
  return true;
}

// A line that opens a string of three quotes ("\"\"\"", "'''", with an
// r, b, u or f prefix): a docstring when it follows a definition.
bool opens_docstring(std::string_view line, std::string_view& quotes) {
  std::string_view t = trim_left(line);
  while (!t.empty() &&
         (t[0] == 'r' || t[0] == 'R' || t[0] == 'b' || t[0] == 'B' || t[0] == 'u' || t[0] == 'U' ||
          t[0] == 'f' || t[0] == 'F') &&
         t.size() > 1 && (t[1] == '"' || t[1] == '\'' || t[1] == 'r' || t[1] == 'R'))
    t.remove_prefix(1);
  if (t.starts_with("\"\"\"")) {
    quotes = "\"\"\"";
  } else if (t.starts_with("'''")) {
    quotes = "'''";
  } else {
    return false;
  }
  return true;
}

// The end of a definition's header: the line ending with ':' (Python) at
// most a few lines on.
bool ends_header(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
    line.remove_suffix(1);
  return line.ends_with(":");
}

}  // namespace

std::string rough_stem(std::string_view w) {
  std::string s(w);
  auto strip = [&](std::string_view suffix, std::string_view with, size_t min_left) {
    if (s.size() >= suffix.size() + min_left && s.ends_with(suffix)) {
      s.resize(s.size() - suffix.size());
      s += with;
      return true;
    }
    return false;
  };
  auto sibilant = [&] {
    std::string_view b = std::string_view(s).substr(0, s.size() - 2);
    return b.ends_with("s") || b.ends_with("x") || b.ends_with("z") || b.ends_with("ch") ||
           b.ends_with("sh");
  };
  if (!strip("ies", "y", 2) && !strip("ing", "", 3) && !strip("ed", "", 3)) {
    if (s.size() >= 5 && s.ends_with("es") && sibilant()) {
      s.resize(s.size() - 2);
    } else if (!s.ends_with("ss")) {
      strip("s", "", 3);
    }
  }
  // "update", "updates", "updated", "updating" all end as "updat".
  if (s.size() >= 4 && s.back() == 'e') s.pop_back();
  return s;
}

double idf(int64_t df, int64_t n) {
  double d = static_cast<double>(std::max<int64_t>(df, 0));
  double total = static_cast<double>(std::max<int64_t>(n, df));
  return std::log(1.0 + (total - d + 0.5) / (d + 0.5));
}

std::vector<QueryWord> query_words(const std::vector<std::string>& terms) {
  std::vector<QueryWord> out;
  for (const auto& t : terms) out.push_back({t, rough_stem(t), 1.0});
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {

// Identifies the first two bytes of a term (its stem starts with the same
// two: rough_stem only cuts endings and keeps at least two characters).
size_t prefix_key(std::string_view term) {
  unsigned char a = term.empty() ? 0 : static_cast<unsigned char>(term[0]);
  unsigned char b = term.size() < 2 ? 0 : static_cast<unsigned char>(term[1]);
  return size_t{a} << 8 | b;
}

// Stop words are short and made of letters only; longer words or words
// with digits or underscores need no look-up.
constexpr size_t kMaxStopWordBytes = 16;

bool maybe_stop_word(std::string_view word) {
  if (word.size() > kMaxStopWordBytes) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

double weight_of(uint64_t mask, const std::vector<QueryWord>& words) {
  double w = 0;
  while (mask) {
    int i = std::countr_zero(mask);
    w += words[static_cast<size_t>(i)].weight;
    mask &= mask - 1;
  }
  return w;
}

// Paths of tests: test/ directories, *_test.*, test_*, *.spec.* and the like.
bool looks_like_test(std::string_view path) {
  std::string p = strings::to_lower(path);
  size_t slash = p.rfind('/');
  std::string_view file =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  return p.find("/test/") != std::string::npos || p.find("/tests/") != std::string::npos ||
         p.starts_with("test/") || p.starts_with("tests/") || file.starts_with("test_") ||
         file.find("_test.") != std::string::npos || file.find(".test.") != std::string::npos ||
         file.find(".spec.") != std::string::npos || file.find("_spec.") != std::string::npos;
}

// Documentation written as prose: *.rst, *.md, *.txt, *.adoc.
bool looks_like_prose(std::string_view path) {
  std::string p = strings::to_lower(path);
  for (std::string_view ext : {".rst", ".md", ".txt", ".adoc"})
    if (p.ends_with(ext)) return true;
  return false;
}

}  // namespace

// A line reduced to the query words it holds.
struct SnippetScorer::LineInfo {
  uint64_t mask = 0;     // query words on the line
  uint64_t joined = 0;   // words matched inside identifiers made of several query words
  int joined_count = 0;  // such identifiers
  // Per non-stop word, its query words (0: none): word_masks_[words_begin, words_end).
  uint32_t words_begin = 0;
  uint32_t words_end = 0;
  bool comment = false;
  bool definition = false;
  bool analysed = false;
};

SnippetScorer::SnippetScorer(const std::vector<QueryWord>& words)
    : words_(words.begin(),
             words.begin() + static_cast<ptrdiff_t>(std::min<size_t>(words.size(), 64))),
      prefixes_(65536 / 64, 0) {
  for (size_t i = 0; i < words_.size(); ++i) {
    by_stem_[words_[i].stem] |= uint64_t{1} << i;
    size_t key = prefix_key(words_[i].stem);
    prefixes_[key >> 6] |= uint64_t{1} << (key & 63);
  }
}

SnippetScorer::~SnippetScorer() = default;

void SnippetScorer::set_text(const std::vector<std::string_view>& lines) {
  lines_ = &lines;
  info_.assign(lines.size(), LineInfo{});
  word_masks_.clear();
}

uint64_t SnippetScorer::term_mask(std::string_view term) {
  size_t key = prefix_key(term);
  if (!(prefixes_[key >> 6] >> (key & 63) & 1)) return 0;
  auto it = by_stem_.find(rough_stem(term));
  return it == by_stem_.end() ? 0 : it->second;
}

const SnippetScorer::LineInfo& SnippetScorer::line(size_t i) {
  LineInfo& info = info_[i];
  if (info.analysed) return info;
  std::string_view text = (*lines_)[i];
  info.analysed = true;
  info.comment = is_comment_line(text);
  info.definition = !info.comment && is_definition_line(text);
  info.words_begin = static_cast<uint32_t>(word_masks_.size());
  for_each_word(text, [&](std::string_view word) {
    uint64_t m = 0;
    for_each_word_term(word, [&](std::string_view term) { m |= term_mask(term); });
    if (m == 0 && maybe_stop_word(word)) {
      lower_.assign(word);
      for (auto& c : lower_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (is_stop_word(lower_)) return;  // lets phrases run across "of a"
    }
    word_masks_.push_back(m);
    info.mask |= m;
    if (std::popcount(m) >= 2) {
      info.joined |= m;
      ++info.joined_count;
    }
  });
  info.words_end = static_cast<uint32_t>(word_masks_.size());
  return info;
}

std::pair<size_t, size_t> SnippetScorer::docstring_after(size_t def) {
  constexpr size_t kMaxHeaderLines = 6;
  constexpr size_t kMaxDocstringLines = 40;
  const std::vector<std::string_view>& lines = *lines_;
  size_t i = def;
  while (i < lines.size() && i < def + kMaxHeaderLines && !ends_header(lines[i])) ++i;
  if (i >= lines.size() || i == def + kMaxHeaderLines || i + 1 >= lines.size()) return {0, 0};
  size_t open = i + 1;
  std::string_view quotes;
  if (!opens_docstring(lines[open], quotes)) return {0, 0};
  std::string_view first_line = lines[open];
  size_t after_open = first_line.find(quotes) + quotes.size();
  if (first_line.find(quotes, after_open) != std::string_view::npos) return {open, open + 1};
  for (size_t k = open + 1; k < lines.size() && k < open + kMaxDocstringLines; ++k)
    if (lines[k].find(quotes) != std::string_view::npos) return {open, k + 1};
  return {open, std::min(lines.size(), open + kMaxDocstringLines)};
}

double SnippetScorer::score(size_t first, size_t last) {
  const std::vector<std::string_view>& lines = *lines_;
  const std::vector<QueryWord>& words = words_;
  last = std::min(last, lines.size());
  if (first >= last || words.empty()) return 0;
  size_t from = first >= kContextBefore ? first - kContextBefore : 0;
  size_t to = std::min(lines.size(), last + kContextAfter);
  auto at = [&](size_t i) -> const LineInfo& { return line(i); };
  auto masks = [&](const LineInfo& li) {
    return std::span<const uint64_t>(word_masks_.data() + li.words_begin,
                                     li.words_end - li.words_begin);
  };

  // Coverage with saturated repeats.
  std::vector<int> tf(words.size(), 0);
  uint64_t all = 0;
  for (size_t i = first; i < last; ++i) {
    const LineInfo& li = at(i);
    if (li.mask == 0) continue;
    for (uint64_t m : masks(li)) {
      while (m) {
        ++tf[static_cast<size_t>(std::countr_zero(m))];
        m &= m - 1;
      }
    }
    all |= li.mask;
  }
  if (all == 0) return 0;
  double score = 0;
  for (size_t k = 0; k < tf.size(); ++k) score += words[k].weight * saturate(tf[k]);

  // Proximity: the best line and the best three neighbouring lines.
  double best_line = 0, best_window = 0, phrase = 0, joined = 0;
  for (size_t i = first; i < last; ++i) {
    const LineInfo& li = at(i);
    best_line = std::max(best_line, weight_of(li.mask, words));
    uint64_t window = li.mask;
    if (i + 1 < to) window |= at(i + 1).mask;
    if (i + 2 < to) window |= at(i + 2).mask;
    best_window = std::max(best_window, weight_of(window, words));
    // Phrases: neighbouring words holding different query words.
    auto lw = masks(li);
    for (size_t w = 0; w + 1 < lw.size(); ++w) {
      uint64_t a = lw[w], b = lw[w + 1];
      if (a && b && (a | b) != a && (a | b) != b) phrase += weight_of(a | b, words);
    }
    if (li.joined_count > 0) joined = std::max(joined, weight_of(li.joined, words));
  }
  score += kBestLineWeight * best_line + kBestWindowWeight * best_window +
           kPhraseWeight * std::min(phrase, 3 * weight_of(all, words)) + kJoinedWeight * joined;

  // Where matches stand: on a definition, or in the comment block that
  // ends right above one.
  double definition = 0, doc = 0;
  for (size_t i = std::max(from, first); i < to; ++i) {
    if (!at(i).definition) continue;
    if (i < last) definition = std::max(definition, weight_of(at(i).mask, words));
    uint64_t comment = 0;
    size_t j = i;
    while (j > from && (at(j - 1).comment || (j >= 2 && j - 1 > from && at(j - 2).comment &&
                                              at(j - 1).words_begin == at(j - 1).words_end))) {
      --j;
      comment |= at(j).mask;
    }
    if (comment && j < last && i + 1 > first) doc = std::max(doc, weight_of(comment, words));
    // A docstring right below the definition (Python and the like).
    auto [ds_first, ds_last] = docstring_after(i);
    if (ds_first < ds_last && ds_first < last && ds_last > first) {
      uint64_t m = 0;
      for (size_t k = ds_first; k < ds_last; ++k) m |= at(k).mask;
      doc = std::max(doc, weight_of(m, words));
    }
  }
  score += kDefinitionWeight * definition + kDocCommentWeight * doc;
  return score;
}

double score_lines(const std::vector<std::string_view>& lines, size_t first, size_t last,
                   const std::vector<QueryWord>& words) {
  SnippetScorer scorer(words);
  scorer.set_text(lines);
  return scorer.score(first, last);
}

double path_factor(std::string_view path, const std::vector<QueryWord>& words) {
  constexpr double kPathBoost = 0.5;
  constexpr double kTestPenalty = 0.75;
  // Prose says a question's words side by side far more often than code
  // does; where code matches as well, the code comes first.
  constexpr double kProsePenalty = 0.8;
  if (words.empty()) return 1.0;
  std::string terms;
  append_terms(path, terms);
  std::vector<std::string> stems;
  for (auto t : strings::split(terms, ' '))
    if (!t.empty()) stems.push_back(rough_stem(t));
  bool about_tests = false, about_docs = false;
  double in_path = 0, total = 0;
  for (const auto& q : words) {
    if (q.stem == "test" || q.stem == "spec") about_tests = true;
    if (q.stem == "doc" || q.stem == "documentation" || q.stem == "readm") about_docs = true;
    total += q.weight;
    if (std::find(stems.begin(), stems.end(), q.stem) != stems.end()) in_path += q.weight;
  }
  double f = 1.0 + kPathBoost * (total > 0 ? in_path / total : 0);
  if (!about_tests && looks_like_test(path)) f *= kTestPenalty;
  if (!about_docs && looks_like_prose(path)) f *= kProsePenalty;
  return f;
}

double file_score(const std::vector<double>& s) {
  double out = 0;
  double share = 1.0;
  for (size_t i = 0; i < s.size() && i < 4; ++i) {
    out += share * s[i];
    share = i == 0 ? 0.2 : share * 0.5;
  }
  return out;
}

}  // namespace korvo::backend
