/*
 * Breaks text into search terms for an SQLite FTS5 index and its queries, and stems terms with
 * FTS5's porter tokenizer. each_word cuts text at bytes of kind Other; a word of only lower-case
 * letters or only digits is its own term, and any other word goes through word_terms, which emits
 * its camel-case, digit and underscore parts plus the whole word with underscores removed.
 * append_terms writes the lowered terms each followed by a space, and the korvo_terms tokenizer
 * registered on a connection splits that on white space, so the index holds exactly those terms.
 * stem_terms runs space-joined terms through a porter tokenizer layered on korvo_terms, one per
 * thread, created from a single process-wide in-memory connection.
 */
#include "backend/terms.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace korvo::backend {
namespace {

// Terms longer than this (base64, minified code, hashes) only bloat the index.
constexpr size_t kMaxTermBytes = 64;
// Parts shorter than this ("i", "x", single digits) match everywhere.
constexpr size_t kMinTermBytes = 2;

// Enumerator values are bit positions in each_word's mask of kinds seen; Other ends a word and
// Underscore separates parts.
enum class Kind { Upper, Lower, Digit, Underscore, Other };

constexpr Kind classify(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return Kind::Upper;
  if (c >= 'a' && c <= 'z') return Kind::Lower;
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c == '_') return Kind::Underscore;
  if (c >= 0x80) return Kind::Lower;  // UTF-8 bytes: letters without ASCII case
  return Kind::Other;
}

// Every byte's kind, looked up once per byte of the text.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 0; c < 256; ++c) kinds[c] = classify(static_cast<unsigned char>(c));
  return kinds;
}();

Kind kind_of(unsigned char c) { return kKinds[c]; }

// Grows `out` once, lowers only ASCII A to Z so UTF-8 bytes pass unchanged, and ends with a space;
// callers wanting the bare term pop that space.
void append_lower(std::string_view word, std::string& out) {
  size_t at = out.size();
  out.resize(at + word.size() + 1);
  char* to = out.data() + at;
  for (char c : word) *to++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  *to = ' ';
}

// Bounds are inclusive: "x" is dropped, a 2-byte term kept, a 65-byte hash dropped.
bool usable(std::string_view term) {
  return term.size() >= kMinTermBytes && term.size() <= kMaxTermBytes;
}

// Calls emit(term) for the whole word and each of its parts.
template <typename Emit>
void word_terms(std::string_view word, Emit&& emit) {
  // `whole` drops leading and trailing underscores; a part as long as it is skipped because
  // `whole` is emitted last anyway, so "_foo_" yields "foo" once.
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
  // Trace "HTTPServer2x": 'S' is an upper letter between 'P' and a lower 'e', giving "HTTP"; '2'
  // after 'r' gives "Server"; "2" and "x" are too short; then the whole word follows.
  for (size_t i = 0; i < word.size(); ++i) {
    Kind k = kind_of(static_cast<unsigned char>(word[i]));
    if (k == Kind::Underscore) {
      part(i);
      start = i + 1;
      continue;
    }
    // A part's first byte has no earlier byte inside the part (after an underscore the earlier one
    // is '_'), so no boundary test is made.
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
  // Example: "verify_bearer" has already emitted "verify" and "bearer"; here it emits the 12-byte
  // "verifybearer". The upper bound also keeps the copy inside the 64-byte stack buffer.
  const size_t size =
      whole.size() - static_cast<size_t>(std::count(whole.begin(), whole.end(), '_'));
  if (size < kMinTermBytes || size > kMaxTermBytes) return;
  char joined[kMaxTermBytes];
  char* to = joined;
  for (char c : whole)
    if (c != '_') *to++ = c;
  emit(std::string_view(joined, size));
}

// Calls emit(word, plain) for each word; `plain` when the word is all
// lower-case letters or all digits, so that it is its only term, as it is.
template <typename Emit>
void each_word(std::string_view text, Emit&& emit) {
  // Skips Other bytes, then takes the run up to the next one while OR-ing each byte's kind bit;
  // "foo2" sets Lower and Digit, so it is not plain.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kind_of(static_cast<unsigned char>(text[i])) == Kind::Other) ++i;
    size_t start = i;
    unsigned kinds = 0;  // a bit per kind seen
    for (; i < text.size(); ++i) {
      const Kind k = kind_of(static_cast<unsigned char>(text[i]));
      if (k == Kind::Other) break;
      kinds |= 1u << static_cast<unsigned>(k);
    }
    if (i > start) {
      emit(text.substr(start, i - start), kinds == 1u << static_cast<unsigned>(Kind::Lower) ||
                                              kinds == 1u << static_cast<unsigned>(Kind::Digit));
    }
  }
}

// The terms of a word as each_word gives it.
template <typename Emit>
void terms_of_word(std::string_view word, bool plain, Emit&& emit) {
  // A plain word has no boundary word_terms could find, so it would emit only the whole word; this
  // skips the scan.
  if (plain) {
    // No underscores, humps or digit boundaries: the whole word alone.
    if (usable(word)) emit(word);
    return;
  }
  word_terms(word, emit);
}

}  // namespace

// Exact byte match, so callers pass lower-cased terms; "The" would not match.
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
  each_word(text, [&](std::string_view word, bool) { fn(word); });
}

// Unlike append_terms it always runs word_terms, even on plain words. The view passed to fn points
// into a reused string and is only valid during that call.
void for_each_word_term(std::string_view word, const std::function<void(std::string_view)>& fn) {
  std::string lower;
  word_terms(word, [&](std::string_view term) {
    lower.clear();
    append_lower(term, lower);
    lower.pop_back();
    fn(lower);
  });
}

// Result looks like "http server httpserver2x ", the space-separated form terms_tokenize splits
// back into the same terms.
void append_terms(std::string_view text, std::string& out) {
  each_word(text, [&](std::string_view word, bool plain) {
    terms_of_word(word, plain, [&](std::string_view term) { append_lower(term, out); });
  });
}

// Plain words are passed straight through since they are already lower case; other terms are
// lowered into a stack buffer valid only during fn.
void each_term(std::string_view text, void (*fn)(void*, std::string_view), void* context) {
  each_word(text, [&](std::string_view word, bool plain) {
    if (plain) {
      // Already lower case.
      if (usable(word)) fn(context, word);
      return;
    }
    word_terms(word, [&](std::string_view term) {
      char lower[kMaxTermBytes];  // usable terms are never longer
      size_t n = std::min(term.size(), kMaxTermBytes);
      for (size_t i = 0; i < n; ++i) {
        char c = term[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      fn(context, std::string_view(lower, n));
    });
  });
}

// Terms are deduplicated in first-seen order and stop words dropped, unless that empties the list:
// "how does it work" keeps all of its terms, since only "it" is long enough and it is a stop word.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  each_word(query, [&](std::string_view word, bool plain) {
    terms_of_word(word, plain, [&](std::string_view term) {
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

// Each term becomes a quoted FTS5 phrase joined by OR: {"parse", "a\"b"} gives "parse" OR "a""b";
// no terms give an empty string.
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

namespace {

// The tokenizer keeps no state, so every instance is the address of one static int and
// terms_delete has nothing to free.
int terms_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void terms_delete(Fts5Tokenizer*) {}

// Splits at bytes up to and including space, reporting byte offsets, and stops at the first
// callback code that is not SQLITE_OK.
int terms_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int size,
                   int (*token)(void*, int, const char*, int, int, int)) {
  int i = 0;
  while (i < size) {
    while (i < size && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    int start = i;
    while (i < size && static_cast<unsigned char>(text[i]) > ' ') ++i;
    if (i > start) {
      if (int rc = token(ctx, 0, text + start, i - start, start, i); rc != SQLITE_OK) return rc;
    }
  }
  return SQLITE_OK;
}

// Binding the pointer as "fts5_api_ptr" lets fts5() write the API pointer into `api`; if it stays
// null the library lacks FTS5.
Result<fts5_api*> fts5_of(Db& db) {
  fts5_api* api = nullptr;
  auto stmt = db.prepare("SELECT fts5(?1)");
  if (!stmt) return fail(stmt.error());
  stmt->bind_pointer(1, &api, "fts5_api_ptr");
  if (auto row = stmt->step(); !row) return fail(row.error());
  if (!api) return fail("this SQLite has no FTS5");
  return api;
}

// FTS5's porter tokenizer over korvo_terms, from a private in-memory
// connection that lives as long as the process (the tokenizers belong to
// it). One tokenizer per thread: it stems into a buffer of its own.
struct PorterSource {
  Db db;
  fts5_api* api = nullptr;
  // porter is the porter tokenizer's function table and porter_context its user data, both from
  // xFindTokenizer; db keeps the connection that owns them alive.
  fts5_tokenizer porter{};
  void* porter_context = nullptr;
};

// Built once under the mutex; on any failure nothing is cached, so the next call retries.
// korvo_terms is registered first because porter is later created with it as parent.
Result<PorterSource*> porter_source() {
  static std::mutex mu;
  static PorterSource* source = nullptr;  // never freed: thread exits still use it
  std::lock_guard lock(mu);
  if (source) return source;
  auto db = Db::open(":memory:");
  if (!db) return fail(db.error());
  if (auto r = register_terms_tokenizer(*db); !r) return fail(r.error());
  auto api = fts5_of(*db);
  if (!api) return fail(api.error());
  auto s = std::make_unique<PorterSource>();
  s->api = *api;
  int rc = s->api->xFindTokenizer(s->api, "porter", &s->porter_context, &s->porter);
  if (rc != SQLITE_OK)
    return fail(std::string("finding FTS5's porter tokenizer: ") + sqlite3_errstr(rc));
  s->db = std::move(*db);
  source = s.release();
  return source;
}

struct ThreadPorter {
  PorterSource* source = nullptr;
  Fts5Tokenizer* tokenizer = nullptr;
  // Runs at thread exit; the source it deletes through is never freed, so its function table is
  // still valid then.
  ~ThreadPorter() {
    if (tokenizer) source->porter.xDelete(tokenizer);
  }
};

// Created lazily per thread; a failed attempt leaves tokenizer null, so a later call tries again.
Result<ThreadPorter*> thread_porter() {
  thread_local ThreadPorter porter;
  if (porter.tokenizer) return &porter;
  auto source = porter_source();
  if (!source) return fail(source.error());
  const char* args[] = {"korvo_terms"};
  Fts5Tokenizer* t = nullptr;
  int rc = (*source)->porter.xCreate((*source)->porter_context, args, 1, &t);
  if (rc != SQLITE_OK)
    return fail(std::string("creating a porter tokenizer: ") + sqlite3_errstr(rc));
  porter.source = *source;
  porter.tokenizer = t;
  return &porter;
}

}  // namespace

// Must run on every connection whose FTS5 tables or porter tokenizers use korvo_terms.
Result<void> register_terms_tokenizer(Db& db) {
  auto api = fts5_of(db);
  if (!api) return fail(api.error());
  fts5_tokenizer tokenizer{terms_create, terms_delete, terms_tokenize};
  int rc = (*api)->xCreateTokenizer(*api, "korvo_terms", nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("registering korvo_terms: ") + sqlite3_errstr(rc));
  return {};
}

// Each term is validated: an empty term or one with white space is refused, since the tokenizer
// would drop it or split it and the stems would no longer line up one per term.
Result<std::vector<std::string>> stem_terms(std::span<const std::string_view> terms) {
  auto porter = thread_porter();
  if (!porter) return fail(porter.error());
  // One call for all of them: the terms joined by spaces, a stem per term.
  std::string joined;
  size_t size = 0;
  for (std::string_view t : terms) size += t.size() + 1;
  joined.reserve(size);
  for (std::string_view t : terms) {
    if (t.empty() || std::any_of(t.begin(), t.end(),
                                 [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
      return fail("stemming: not a term: \"" + std::string(t) + "\"");
    }
    joined += t;
    joined += ' ';
  }
  // xTokenize takes the length as an int.
  if (joined.size() > static_cast<size_t>(INT32_MAX)) return fail("stemming: too many terms");
  std::vector<std::string> stems;
  stems.reserve(terms.size());
  // Copies each token's bytes into the vector passed as ctx, so stems come back in input order,
  // e.g. "running tests " gives "run", "test".
  auto on_token = [](void* ctx, int, const char* token, int size, int, int) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<size_t>(size));
    return SQLITE_OK;
  };
  int rc =
      (*porter)->source->porter.xTokenize((*porter)->tokenizer, &stems, FTS5_TOKENIZE_DOCUMENT,
                                          joined.data(), static_cast<int>(joined.size()), on_token);
  if (rc != SQLITE_OK) return fail(std::string("stemming: ") + sqlite3_errstr(rc));
  if (stems.size() != terms.size()) return fail("stemming: a stem per term expected");
  return stems;
}

// A one-element span over the argument; the error, if any, is stem_terms' own.
Result<std::string> stem_term(std::string_view term) {
  auto stems = stem_terms(std::span(&term, 1));
  if (!stems) return fail(stems.error());
  return std::move(stems->front());
}

}  // namespace korvo::backend
