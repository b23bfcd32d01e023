// Scoring of retrieval candidates from their text, with no storage behind
// it: how many of the query's words a snippet holds (weighted by how rare
// they are in the searched set), how close together they stand (a line or
// a few neighbouring lines, words side by side as a phrase), identifiers
// that join several query words (update_cpumask), and where a match stands
// (a definition line, the comment just above one). Storage engines find the
// candidates and the term counts; this file decides their order. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvo::backend {

// A query word as the ranking compares it.
struct QueryWord {
  std::string term;   // as query_terms() gives it
  std::string stem;   // rough_stem(term)
  double weight = 1;  // inverse document frequency within the searched set
};

// A crude English stem for comparing words on both sides ("headers" and
// "header", "updates" and "update"); the full-text index has its own.
std::string rough_stem(std::string_view word);

// Inverse document frequency of a term found in `df` of `n` snippets.
double idf(int64_t df, int64_t n);

// The query's words with their stems; weights left at 1.
std::vector<QueryWord> query_words(const std::vector<std::string>& terms);

// Relevance of the lines [first, last) of `lines` (0-based) for the query;
// lines just outside the range count as context for definitions and their
// comments. 0 when no query word occurs in the range.
double score_lines(const std::vector<std::string_view>& lines, size_t first, size_t last,
                   const std::vector<QueryWord>& words);

// score_lines for many ranges of a few texts with one query: the query's
// words are prepared once, and each line of the current text is analysed
// at most once however many ranges (and their context) cover it. One per
// thread.
class SnippetScorer {
 public:
  explicit SnippetScorer(const std::vector<QueryWord>& words);
  ~SnippetScorer();
  SnippetScorer(const SnippetScorer&) = delete;
  SnippetScorer& operator=(const SnippetScorer&) = delete;

  // Makes `lines` the current text; they must outlive the calls to score().
  void set_text(const std::vector<std::string_view>& lines);
  // score_lines(lines, first, last, words) for the current text.
  double score(size_t first, size_t last);

 private:
  struct LineInfo;
  uint64_t term_mask(std::string_view term);
  const LineInfo& line(size_t i);
  // The lines [first, last) of the docstring that follows the definition
  // on line `def`; {0, 0} when there is none.
  std::pair<size_t, size_t> docstring_after(size_t def);

  std::vector<QueryWord> words_;  // at most 64
  std::unordered_map<std::string, uint64_t> by_stem_;
  std::vector<uint64_t> prefixes_;  // bit set over the first two bytes of the stems
  const std::vector<std::string_view>* lines_ = nullptr;
  std::vector<LineInfo> info_;
  std::vector<uint64_t> word_masks_;
  std::string lower_;
};

// The lines of a text, split at "\n" (a "\r" before it stays).
std::vector<std::string_view> split_lines(std::string_view text);

// How much a file's path tells about the query: 1 plus a bonus for the
// share of query words its path holds, lowered for test files unless the
// query is about tests.
double path_factor(std::string_view path, const std::vector<QueryWord>& words);

// A file's score from the scores of its snippets, best first: the best
// counts whole, further ones add a little, so that evidence spread over a
// file adds up without letting long files win by length alone.
double file_score(const std::vector<double>& snippet_scores_best_first);

}  // namespace korvo::backend
