#include "backend/terms.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace korvo::backend {
namespace {

// Terms longer than this (base64, minified code, hashes) only bloat the index.
constexpr size_t kMaxTermBytes = 64;
// Parts shorter than this ("i", "x", single digits) match everywhere.
constexpr size_t kMinTermBytes = 2;

enum class Kind { Upper, Lower, Digit, Underscore, Other };

Kind kind_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c == '_') return Kind::Underscore;
  if (c >= 0x80) return Kind::Lower;  // UTF-8 bytes: letters without ASCII case
  return Kind::Other;
}

void append_lower(std::string_view word, std::string& out) {
  size_t at = out.size();
  out.resize(at + word.size() + 1);
  char* to = out.data() + at;
  for (char c : word) *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  *to = ' ';
}

bool usable(std::string_view term) {
  return term.size() >= kMinTermBytes && term.size() <= kMaxTermBytes;
}

// Calls emit(term) for the whole word and each of its parts.
template <typename Emit>
void word_terms(std::string_view word, Emit&& emit) {
  std::string_view whole = word;
  while (!whole.empty() && whole.front() == '_') whole.remove_prefix(1);
  while (!whole.empty() && whole.back() == '_') whole.remove_suffix(1);
  size_t start = 0;
  auto part = [&](size_t end) {
    if (end > start) {
      std::string_view p = word.substr(start, end - start);
      if (usable(p) && p.size() != whole.size()) emit(p);
    }
  };
  for (size_t i = 0; i < word.size(); ++i) {
    Kind k = kind_of(static_cast<unsigned char>(word[i]));
    if (k == Kind::Underscore) {
      part(i);
      start = i + 1;
      continue;
    }
    if (i == start) continue;
    Kind prev = kind_of(static_cast<unsigned char>(word[i - 1]));
    bool boundary = false;
    if (k == Kind::Upper && prev == Kind::Lower) boundary = true;          // fooBar
    if ((k == Kind::Digit) != (prev == Kind::Digit)) boundary = true;      // utf8, v2x
    if (k == Kind::Upper && prev == Kind::Upper && i + 1 < word.size() &&  // HTTPServer
        kind_of(static_cast<unsigned char>(word[i + 1])) == Kind::Lower) {
      boundary = true;
    }
    if (boundary) {
      part(i);
      start = i;
    }
  }
  part(word.size());
  // The whole identifier without its underscores, so that verify_bearer,
  // verifyBearer and VerifyBearer share one term.
  if (whole.find('_') == std::string_view::npos) {
    if (usable(whole)) emit(whole);
    return;
  }
  std::string joined;
  for (char c : whole)
    if (c != '_') joined += c;
  if (usable(joined) && joined.size() != whole.size()) emit(std::string_view(joined));
}

template <typename Emit>
void each_word(std::string_view text, Emit&& emit) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kind_of(static_cast<unsigned char>(text[i])) == Kind::Other) ++i;
    size_t start = i;
    while (i < text.size() && kind_of(static_cast<unsigned char>(text[i])) != Kind::Other) ++i;
    if (i > start) emit(text.substr(start, i - start));
  }
}

}  // namespace

bool is_stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> kWords = {
      "a", "about", "all", "an", "and", "any", "are", "as", "at", "be", "been", "being", "but",
      "by", "can", "could", "did", "do", "does", "doing", "done", "for", "from", "get", "gets",
      "had", "has", "have", "having", "he", "her", "here", "him", "his", "how", "i", "if", "in",
      "into", "is", "it", "its", "itself", "just", "me", "my", "no", "of", "on", "or", "our", "out",
      "over", "please", "she", "should", "so", "some", "such", "than", "that", "the", "their",
      "them", "then", "there", "these", "they", "this", "those", "through", "to", "up", "us", "was",
      "we", "were", "what", "when", "where", "which", "while", "who", "whom", "why", "will", "with",
      "would", "you", "your",
      // Words that name the search itself rather than what is searched for.
      "code", "codebase", "file", "files", "find", "implementation", "implemented", "implements",
      "located", "locate", "show", "look", "looking", "logic", "defined", "happens", "work",
      "works", "used", "uses"};
  return kWords.contains(w);
}

void for_each_word(std::string_view text, const std::function<void(std::string_view)>& fn) {
  each_word(text, fn);
}

void for_each_word_term(std::string_view word, const std::function<void(std::string_view)>& fn) {
  std::string lower;
  word_terms(word, [&](std::string_view term) {
    lower.clear();
    append_lower(term, lower);
    lower.pop_back();
    fn(lower);
  });
}

void append_terms(std::string_view text, std::string& out) {
  each_word(text, [&](std::string_view word) {
    word_terms(word, [&](std::string_view term) { append_lower(term, out); });
  });
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  each_word(query, [&](std::string_view word) {
    word_terms(word, [&](std::string_view term) {
      std::string t;
      append_lower(term, t);
      t.pop_back();
      if (seen.insert(t).second) all.push_back(std::move(t));
    });
  });
  std::vector<std::string> kept;
  for (const auto& t : all)
    if (!is_stop_word(t)) kept.push_back(t);
  return kept.empty() ? all : kept;
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';  // FTS5 escapes a quote inside a phrase by doubling it
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace korvo::backend
