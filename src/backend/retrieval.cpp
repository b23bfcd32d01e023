// Implementation notes: the client's blob list (often 100,000 names) becomes
// a bitmap over blob ids (BlobScope) through BlobStore's in-memory map; the
// FTS5 query passes every match through korvo_allowed(scope, rowid) before
// bm25() is computed, so only listed blobs cost ranking work. The best
// snippets are re-ranked by path in C++, neighbours of one blob merged, and
// only their blobs read.
#include "backend/retrieval.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "backend/terms.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

constexpr const char* kScopeType = "korvo_scope";
// Weight of the path column against the body in bm25(): files whose path
// holds the query's words become candidates and gain a little.
constexpr double kPathWeight = 0.2;
// After bm25, a candidate's score is multiplied by 1 + kPathBoost times the
// share of query terms its path contains...
constexpr double kPathBoost = 0.5;
// ...and by kTestPenalty when it is a test file and the query is not about
// tests: tests mention the names they test often, without explaining them.
constexpr double kTestPenalty = 0.75;
// Lines per chunk when no sibling chunk tells (the client's default).
constexpr int64_t kDefaultChunkLines = 800;
// At most this many neighbouring snippets merge into one hit.
constexpr int64_t kMaxMergedSnippets = 3;

void allowed_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_int(ctx, 0);
  auto* scope = static_cast<const BlobScope*>(sqlite3_value_pointer(argv[0], kScopeType));
  int64_t rowid = sqlite3_value_int64(argv[1]);
  sqlite3_result_int(ctx, scope && scope->contains(rowid >> kSnippetBits) ? 1 : 0);
}

// A crude English stem, only for comparing query words with path words
// ("headers" and "header.go"): the ranking itself stems with FTS5's porter.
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
  strip("ies", "y", 2) || strip("ing", "", 3) || strip("ed", "", 3) || strip("es", "", 3) ||
      strip("s", "", 3);
  return s;
}

std::vector<std::string> stems_of(std::string_view text) {
  std::string terms;
  append_terms(text, terms);
  std::vector<std::string> out;
  for (auto t : strings::split(terms, ' '))
    if (!t.empty()) out.push_back(rough_stem(t));
  return out;
}

bool is_test_path(std::string_view path) {
  std::string p = strings::to_lower(path);
  size_t slash = p.rfind('/');
  std::string_view file = slash == std::string::npos ? std::string_view(p)
                                                     : std::string_view(p).substr(slash + 1);
  return p.find("/test/") != std::string::npos || p.find("/tests/") != std::string::npos ||
         p.starts_with("test/") || p.starts_with("tests/") || file.starts_with("test_") ||
         file.find("_test.") != std::string::npos || file.find(".test.") != std::string::npos ||
         file.find(".spec.") != std::string::npos || file.find("_spec.") != std::string::npos;
}

struct Candidate {
  int64_t rowid;
  double score;
};

// A run of neighbouring snippets of one blob.
struct Group {
  int64_t blob_id;
  int64_t first_snippet;
  int64_t last_snippet;
  double score;
};

struct BlobRow {
  std::string name;
  std::string path;
  std::string content;
  int64_t line_count = 0;
  int64_t snippet_lines = 0;
};

// Lines first..last (1-based, inclusive) of text, joined with "\n", each
// without its "\r\n" or "\n".
std::string slice_lines(std::string_view text, int64_t first, int64_t last) {
  std::string out;
  int64_t line = 1;
  size_t pos = 0;
  while (pos < text.size() && line <= last) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (line >= first) {
      std::string_view l = text.substr(pos, end - pos);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (line > first) out += '\n';
      out += l;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++line;
  }
  return out;
}

// Lines per chunk of the file a "#chunkKofN" blob belongs to: every chunk
// but the last holds exactly that many lines, so a listed sibling tells.
Result<int64_t> chunk_lines(Db& db, const BlobScope& allowed, const ChunkPath& cp,
                            int64_t own_lines) {
  if (cp.chunk < cp.chunk_count) return own_lines;
  auto stmt = db.prepare("SELECT id, line_count FROM blobs WHERE path = ?1");
  if (!stmt) return fail(stmt.error());
  for (int64_t k = 1; k < cp.chunk_count && k <= 4; ++k) {
    std::string sibling = std::string(cp.file_path) + "#chunk" + std::to_string(k) + "of" +
                          std::to_string(cp.chunk_count);
    stmt->reset();
    stmt->bind(1, sibling);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (allowed.contains(stmt->column_int64(0))) return stmt->column_int64(1);
    }
  }
  return kDefaultChunkLines;
}

}  // namespace

Result<void> register_retrieval_functions(Db& db) {
  int rc = sqlite3_create_function_v2(db.handle(), "korvo_allowed", 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                      nullptr, allowed_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("registering korvo_allowed: ") + sqlite3_errstr(rc));
  return {};
}

void BlobScope::add(int64_t id) {
  if (id < 0) return;
  size_t w = static_cast<size_t>(id) >> 6;
  if (w >= words_.size()) words_.resize(w + 1, 0);
  uint64_t bit = uint64_t{1} << (id & 63);
  if (!(words_[w] & bit)) ++count_;
  words_[w] |= bit;
}

void BlobScope::remove(int64_t id) {
  if (!contains(id)) return;
  words_[static_cast<size_t>(id) >> 6] &= ~(uint64_t{1} << (id & 63));
  --count_;
}

BlobScope RetrievalEngine::scope(std::span<const std::string> allowed,
                                 std::span<const std::string> excluded) const {
  BlobScope scope;
  blobs_.find_all(allowed, [&](int64_t id) { scope.add(id); });
  blobs_.find_all(excluded, [&](int64_t id) { scope.remove(id); });
  return scope;
}

Result<std::vector<Hit>> RetrievalEngine::search(std::string_view query, const BlobScope& scope,
                                                 size_t limit) const {
  std::vector<Hit> hits;
  if (limit == 0 || scope.empty()) return hits;
  std::vector<std::string> terms = query_terms(query);
  std::string match = match_expression(terms);
  if (match.empty()) return hits;
  std::vector<std::string> query_stems;
  bool about_tests = false;
  for (const auto& t : terms) {
    query_stems.push_back(rough_stem(t));
    if (query_stems.back() == "test" || query_stems.back() == "spec") about_tests = true;
  }

  auto result = blobs_.database().read([&](Db& db) -> Result<void> {
    if (terms.size() > 1) {
      auto kept = affordable_terms(db, terms);
      if (!kept) return fail(kept.error());
      match = match_expression(*kept);
    }
    auto stmt = db.prepare(
        "SELECT rowid, bm25(blob_fts, 1.0, " + std::to_string(kPathWeight) +
        ") FROM blob_fts WHERE blob_fts MATCH ?1 AND korvo_allowed(?2, rowid)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match).bind_pointer(2, const_cast<BlobScope*>(&scope), kScopeType);
    std::vector<Candidate> candidates;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error().wrap("searching"));
      if (!*row) break;
      // bm25() is lower for better matches.
      candidates.push_back({stmt->column_int64(0), -stmt->column_double(1)});
    }
    if (candidates.empty()) return {};

    auto better = [](const Candidate& a, const Candidate& b) {
      return a.score != b.score ? a.score > b.score : a.rowid < b.rowid;
    };
    // Re-rank a generous top by path and test-file rules; these need each
    // candidate blob's path, read once per blob.
    size_t keep = std::min(candidates.size(), limit * 4);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                      candidates.end(), better);
    candidates.resize(keep);
    auto read_path = db.prepare("SELECT path FROM blobs WHERE id = ?1");
    if (!read_path) return fail(read_path.error());
    std::unordered_map<int64_t, double> factor;  // blob id -> score factor
    for (auto& c : candidates) {
      int64_t blob_id = c.rowid >> kSnippetBits;
      auto it = factor.find(blob_id);
      if (it == factor.end()) {
        read_path->reset();
        read_path->bind(1, blob_id);
        auto row = read_path->step();
        if (!row) return fail(row.error());
        double f = 1.0;
        if (*row) {
          std::string_view path = parse_chunk_path(read_path->column_text_view(0)).file_path;
          std::vector<std::string> path_stems = stems_of(path);
          size_t in_path = 0;
          for (const auto& q : query_stems)
            if (std::find(path_stems.begin(), path_stems.end(), q) != path_stems.end()) ++in_path;
          f += kPathBoost * static_cast<double>(in_path) / static_cast<double>(query_stems.size());
          if (!about_tests && is_test_path(path)) f *= kTestPenalty;
        }
        it = factor.emplace(blob_id, f).first;
      }
      c.score *= it->second;
    }
    std::sort(candidates.begin(), candidates.end(), better);
    candidates.resize(std::min(candidates.size(), limit * 3));

    std::map<std::pair<int64_t, int64_t>, double> by_snippet;  // (blob, snippet) -> score
    for (const auto& c : candidates) {
      by_snippet[{c.rowid >> kSnippetBits, c.rowid & ((int64_t{1} << kSnippetBits) - 1)}] =
          c.score;
    }
    std::vector<Group> groups;
    for (const auto& [key, score] : by_snippet) {
      Group* last = groups.empty() ? nullptr : &groups.back();
      if (last && last->blob_id == key.first && last->last_snippet + 1 == key.second &&
          last->last_snippet - last->first_snippet + 1 < kMaxMergedSnippets) {
        last->last_snippet = key.second;
        last->score = std::max(last->score, score);
      } else {
        groups.push_back({key.first, key.second, key.second, score});
      }
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.score > b.score; });
    if (groups.size() > limit) groups.resize(limit);

    auto read_blob = db.prepare(
        "SELECT name, path, content, line_count, snippet_lines FROM blobs WHERE id = ?1");
    if (!read_blob) return fail(read_blob.error());
    std::unordered_map<int64_t, BlobRow> rows;
    for (const auto& g : groups) {
      auto it = rows.find(g.blob_id);
      if (it == rows.end()) {
        read_blob->reset();
        read_blob->bind(1, g.blob_id);
        auto row = read_blob->step();
        if (!row) return fail(row.error());
        if (!*row) continue;  // listed in memory, not yet committed
        BlobRow r{read_blob->column_text(0), read_blob->column_text(1), read_blob->column_text(2),
                  read_blob->column_int64(3), read_blob->column_int64(4)};
        it = rows.emplace(g.blob_id, std::move(r)).first;
      }
      const BlobRow& blob = it->second;
      int64_t first = g.first_snippet * blob.snippet_lines + 1;
      int64_t last = std::min((g.last_snippet + 1) * blob.snippet_lines, blob.line_count);
      if (first > last) continue;
      ChunkPath cp = parse_chunk_path(blob.path);
      int64_t offset = 0;
      if (cp.chunk > 1) {
        auto per_chunk = chunk_lines(db, scope, cp, blob.line_count);
        if (!per_chunk) return fail(per_chunk.error());
        offset = (cp.chunk - 1) * *per_chunk;
      }
      hits.push_back(Hit{std::string(cp.file_path), blob.name, first + offset, last + offset,
                         slice_lines(blob.content, first, last), g.score});
    }
    return {};
  });
  if (!result) return fail(result.error());
  return hits;
}

Result<std::vector<std::string>> RetrievalEngine::affordable_terms(Db& db, std::vector<std::string> terms) const {
  std::vector<std::pair<int64_t, std::string>> by_count;
  {
    std::lock_guard lock(df_mu_);
    if (int64_t generation = blobs_.max_id(); generation != df_generation_) {
      df_.clear();
      df_generation_ = generation;
    }
    for (auto& t : terms) {
      auto it = df_.find(t);
      by_count.emplace_back(it == df_.end() ? -1 : it->second, std::move(t));
    }
  }
  for (auto& [count, term] : by_count) {
    if (count >= 0) continue;
    auto stmt = db.prepare("SELECT count(*) FROM blob_fts WHERE blob_fts MATCH ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, match_expression({term}));
    auto row = stmt->step();
    if (!row) return fail(row.error().wrap("counting term"));
    count = *row ? stmt->column_int64(0) : 0;
    std::lock_guard lock(df_mu_);
    df_[term] = count;
  }
  // The rarest first; the first term is always kept.
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> kept;
  int64_t total = 0;
  for (auto& [count, term] : by_count) {
    if (!kept.empty() && total + count > max_ranked_snippets_) break;
    total += count;
    kept.push_back(std::move(term));
  }
  return kept;
}

std::string format_retrieval(std::span<const Hit> hits, size_t max_chars) {
  std::string out;
  size_t used = 0;  // characters in `out`
  for (const Hit& hit : hits) {
    std::string_view sep = out.empty() ? "" : "\n\n";
    // Take as many whole lines as fit together with their header.
    std::string_view text = hit.text;
    int64_t last = hit.start_line - 1;
    size_t text_end = 0;       // bytes of `text` kept
    size_t text_chars = 0;     // characters kept
    size_t pos = 0;
    std::string header;
    auto header_for = [&](int64_t end_line) {
      return "Path: " + hit.path + " (lines " + std::to_string(hit.start_line) + "-" +
             std::to_string(end_line) + ")\n";
    };
    while (pos <= text.size() && last < hit.end_line) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      size_t chars = strings::utf8_length(text.substr(pos, end - pos)) + (pos > 0 ? 1 : 0);
      std::string h = header_for(last + 1);
      if (used + sep.size() + strings::utf8_length(h) + text_chars + chars > max_chars) break;
      text_chars += chars;
      text_end = end;
      ++last;
      header = std::move(h);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    if (last < hit.start_line) break;  // not even one line fits
    out += sep;
    out += header;
    out.append(text.substr(0, text_end));
    used += sep.size() + strings::utf8_length(header) + text_chars;
    if (last < hit.end_line) break;  // cut: the budget is spent
  }
  return out;
}

}  // namespace korvo::backend
