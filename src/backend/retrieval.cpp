// Implementation notes: the client's blob list (often 100,000 names) becomes
// a bitmap over blob ids (BlobScope) through BlobStore's in-memory map; every
// FTS5 query passes its matches through korvo_allowed(scope, rowid), so
// only listed blobs become candidates. Candidates come from several
// queries: any of the affordable terms (the rarest first), all terms
// together, all but one, and identifiers joining two neighbouring query
// words; each gives its first few listed matches and stops there (the index
// is contentless with column detail: FTS5's bm25() sees no term frequency
// in it and scores every match alike, so ordering by it ranked nothing and
// cost a pass over every match). The candidates' blobs are then read and
// each snippet scored by its text (ranking.h), with term weights from the
// listed set; files add up their snippets' evidence.
#include "backend/retrieval.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "backend/blob_codec.h"
#include "backend/postings.h"
#include "backend/ranking.h"
#include "backend/terms.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

constexpr const char* kScopeType = "korvo_scope";

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::retrieval"); }

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
// Candidates taken from each candidate query.
constexpr int64_t kAnyTermsCandidates = 150;
constexpr int64_t kAllTermsCandidates = 150;
constexpr int64_t kAllButOneCandidates = 40;
constexpr int64_t kJoinedCandidates = 60;
// All-but-one queries run when all terms together give fewer candidates.
constexpr size_t kWantAllTerms = 30;
// At most this many query terms take part in the conjunctive queries.
constexpr size_t kMaxConjunctionTerms = 8;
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
Result<int64_t> chunk_lines(BlobView& view, const BlobScope& allowed, const ChunkPath& cp,
                            int64_t own_lines) {
  if (cp.chunk < cp.chunk_count) return own_lines;
  for (int64_t k = 1; k < cp.chunk_count && k <= 4; ++k) {
    std::string sibling = std::string(cp.file_path) + "#chunk" + std::to_string(k) + "of" +
                          std::to_string(cp.chunk_count);
    auto found = view.blobs_at(sibling);
    if (!found) return fail(found.error());
    for (const auto& [id, lines] : *found)
      if (allowed.contains(id)) return lines;
  }
  return kDefaultChunkLines;
}

}  // namespace

Result<void> register_retrieval_functions(Db& db) {
  if (auto r = register_terms_tokenizer(db); !r) return r;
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

Result<BlobScope> RetrievalEngine::scope(std::span<const std::string> allowed,
                                         std::span<const std::string> excluded) const {
  BlobScope scope;
  if (auto r = blobs_.find_all(allowed, [&](int64_t id) { scope.add(id); }); !r)
    return fail(r.error());
  if (auto r = blobs_.find_all(excluded, [&](int64_t id) { scope.remove(id); }); !r)
    return fail(r.error());
  return scope;
}

namespace {

// Equal for equal sets of ids up to `max_id` (within hash collisions).
uint64_t scope_fingerprint(const BlobScope& scope, int64_t max_id) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t base = 0; base <= max_id; base += 64) {
    uint64_t word = 0;
    for (int64_t bit = 0; bit < 64 && base + bit <= max_id; ++bit)
      if (scope.contains(base + bit)) word |= uint64_t{1} << bit;
    if (word == 0) continue;
    h ^= word + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2) + static_cast<uint64_t>(base);
    h *= 1099511628211ull;
  }
  return h ^ scope.size();
}

}  // namespace

namespace {

// Identifiers that join two neighbouring words of the query: "update cpu
// mask" may be update_cpumask or cpuMask in the code, and "split a URL"
// urlsplit (one stop word between them, either order).
// A joined identifier and the two query words it joins.
struct Joined {
  std::string term;
  std::string a, b;
};

std::vector<Joined> joined_terms(std::string_view query, const std::vector<std::string>& terms) {
  struct Word {
    std::string text;
    bool stop = false;
  };
  std::vector<Word> words;
  for_each_word(query, [&](std::string_view w) {
    std::string lower = strings::to_lower(w);
    if (lower.find('_') != std::string::npos) {
      words.push_back({"", true});  // breaks a pair
      return;
    }
    bool stop = is_stop_word(lower);
    words.push_back({std::move(lower), stop});
  });
  std::vector<Joined> out;
  auto add = [&](const std::string& a, const std::string& b) {
    if (a.size() < 2 || b.size() < 2) return;
    std::string j = a + b;
    if (j.size() > 64) return;
    if (std::find(terms.begin(), terms.end(), j) != terms.end()) return;
    if (std::any_of(out.begin(), out.end(), [&](const Joined& o) { return o.term == j; })) return;
    out.push_back({std::move(j), a, b});
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].stop) continue;
    size_t next = i + 1;
    if (next < words.size() && words[next].stop && !words[next].text.empty()) ++next;
    if (next >= words.size() || words[next].stop) continue;
    if (next == i + 1) add(words[i].text, words[next].text);
    add(words[next].text, words[i].text);
  }
  return out;
}

// Snippets holding a term: in the whole store (what matching costs) and
// among the listed blobs (what the term is worth to this project).
struct TermCount {
  int64_t all = 0;
  int64_t listed = 0;
};

// Counts per term and listed set, kept in the engine's cache (cleared by
// the caller when blobs are added): "all:" + term and fingerprint + ":" + term.
// `lists`, when given, reads a term's posting list (blob schema 4 on);
// FTS5 counts otherwise.
using ListSource = std::function<Result<const std::vector<uint64_t>*>(const std::string&)>;

Result<std::vector<TermCount>> term_counts(Db* db, const std::vector<std::string>& terms,
                                           const BlobScope& scope, uint64_t fingerprint,
                                           std::mutex& mu,
                                           std::unordered_map<std::string, int64_t>& cache,
                                           const ListSource& lists) {
  std::string listed_prefix = std::to_string(fingerprint) + ":";
  std::vector<TermCount> out(terms.size());
  std::vector<size_t> unknown;
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < terms.size(); ++i) {
      auto all = cache.find("all:" + terms[i]);
      auto listed = cache.find(listed_prefix + terms[i]);
      if (all == cache.end() || listed == cache.end()) {
        unknown.push_back(i);
      } else {
        out[i] = {all->second, listed->second};
      }
    }
  }
  if (unknown.empty()) return out;
  if (lists) {
    for (size_t i : unknown) {
      auto list = lists(terms[i]);
      if (!list) return fail(list.error().wrap("counting term"));
      out[i].all = static_cast<int64_t>((*list)->size());
      out[i].listed = static_cast<int64_t>(postings::count_kept(**list, [&](uint64_t id) {
        return scope.contains(static_cast<int64_t>(id >> kSnippetBits));
      }));
      std::lock_guard lock(mu);
      if (cache.size() > 200000) cache.clear();
      cache["all:" + terms[i]] = out[i].all;
      cache[listed_prefix + terms[i]] = out[i].listed;
    }
    return out;
  }
  auto stmt = db->prepare(
      "SELECT count(*), total(korvo_allowed(?2, rowid)) FROM blob_fts WHERE blob_fts MATCH ?1");
  if (!stmt) return fail(stmt.error());
  for (size_t i : unknown) {
    stmt->reset();
    stmt->bind(1, match_expression({terms[i]}))
        .bind_pointer(2, const_cast<BlobScope*>(&scope), kScopeType);
    auto row = stmt->step();
    if (!row) return fail(row.error().wrap("counting term"));
    if (*row) out[i] = {stmt->column_int64(0), static_cast<int64_t>(stmt->column_double(1))};
    std::lock_guard lock(mu);
    if (cache.size() > 200000) cache.clear();  // many projects and words: start over
    cache["all:" + terms[i]] = out[i].all;
    cache[listed_prefix + terms[i]] = out[i].listed;
  }
  return out;
}

// Snippets in the listed blobs, estimated from the store's average per blob.
Result<int64_t> listed_snippets(BlobView& view, const BlobScope& scope, std::mutex& mu,
                                std::unordered_map<std::string, int64_t>& cache, bool postings) {
  int64_t total = -1, stored_blobs = -1;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find("#snippets"); it != cache.end()) total = it->second;
    if (auto it = cache.find("#blobs"); it != cache.end()) stored_blobs = it->second;
  }
  if (stored_blobs < 0) {
    auto count = view.blob_count();
    if (!count) return fail(count.error().wrap("counting blobs"));
    stored_blobs = *count;
    std::lock_guard lock(mu);
    cache["#blobs"] = stored_blobs;
  }
  if (total < 0 && postings) {
    auto progress = view.segments().progress();
    if (!progress) return fail(progress.error().wrap("counting snippets"));
    total = progress->snippets;
    std::lock_guard lock(mu);
    cache["#snippets"] = total;
  }
  if (total < 0) {
    auto stmt = view.sqlite()->prepare("SELECT count(*) FROM blob_fts_docsize");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error().wrap("counting snippets"));
    total = *row ? stmt->column_int64(0) : 0;
    std::lock_guard lock(mu);
    cache["#snippets"] = total;
  }
  double per_blob =
      static_cast<double>(total) / static_cast<double>(std::max<int64_t>(stored_blobs, 1));
  return std::max<int64_t>(1, static_cast<int64_t>(per_blob * static_cast<double>(scope.size())));
}

std::string conjunction(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " AND ";
    out += match_expression({t});
  }
  return out;
}

}  // namespace

Result<std::vector<Hit>> RetrievalEngine::search(std::string_view query, const BlobScope& scope,
                                                 size_t limit) const {
  std::vector<Hit> hits;
  if (limit == 0 || scope.empty()) return hits;
  std::vector<std::string> terms = query_terms(query);
  if (terms.empty() || match_expression(terms).empty()) return hits;
  std::vector<Joined> joined = joined_terms(query, terms);

  auto t_start = std::chrono::steady_clock::now();
  // Blobs whose upload was answered may still be on their way into the
  // index; their terms are written first. Counts are cached per state of
  // the index.
  auto searchable = blobs_.wait_searchable();
  if (!searchable) return fail(searchable.error());
  double t_counts = 0, t_candidates = 0, t_scoring = 0;
  size_t n_candidates = 0, n_blobs = 0;
  auto result = blobs_.read([&](BlobView& view) -> Result<void> {
    Db* db = view.sqlite();  // FTS5 terms (blob schemas before 4)
    std::vector<std::string> all_terms = terms;
    for (const auto& j : joined) all_terms.push_back(j.term);
    {
      std::lock_guard lock(df_mu_);
      if (int64_t generation = *searchable; generation != df_generation_) {
        df_.clear();  // new blobs change every count
        df_generation_ = generation;
      }
    }
    uint64_t fingerprint = scope_fingerprint(scope, std::max(*searchable, blobs_.max_id()));
    // Blob schema 4 on: each term's posting list, read once per search.
    std::unordered_map<std::string, std::vector<uint64_t>> lists_by_stem;
    ListSource lists;
    if (blobs_.has_postings()) {
      lists = [&](const std::string& term) -> Result<const std::vector<uint64_t>*> {
        auto stem = stem_term(term);
        if (!stem) return fail(stem.error());
        auto it = lists_by_stem.find(*stem);
        if (it == lists_by_stem.end()) {
          auto list = postings::read_list(view.segments(), *stem);
          if (!list) return fail(list.error());
          it = lists_by_stem.emplace(std::move(*stem), std::move(*list)).first;
        }
        return &it->second;
      };
    }
    auto in_scope = [&](uint64_t id) {
      return scope.contains(static_cast<int64_t>(id >> kSnippetBits));
    };
    auto counts = term_counts(db, all_terms, scope, fingerprint, df_mu_, df_, lists);
    if (!counts) return fail(counts.error());
    auto listed_total = listed_snippets(view, scope, df_mu_, df_, blobs_.has_postings());
    if (!listed_total) return fail(listed_total.error());
    t_counts = ms_since(t_start);

    // The words that occur in the listed blobs, weighted by their rarity there.
    std::vector<QueryWord> words;
    struct Present {
      std::string term;
      int64_t all;
    };
    std::vector<Present> present;  // query terms (not joined ones) found in the listed set
    std::vector<std::string> joined_present;
    // A joined identifier stands for its two words: it weighs at most what
    // they weigh together, however rare it is.
    auto weight_of_term = [&](const std::string& t) {
      auto it = std::find(terms.begin(), terms.end(), t);
      if (it == terms.end()) return 0.0;
      const TermCount& c = (*counts)[static_cast<size_t>(it - terms.begin())];
      return idf(c.listed, *listed_total);
    };
    for (size_t i = 0; i < all_terms.size(); ++i) {
      const TermCount& c = (*counts)[i];
      if (c.listed == 0) continue;
      double weight = idf(c.listed, *listed_total);
      if (i < terms.size()) {
        present.push_back({all_terms[i], c.all});
      } else {
        joined_present.push_back(all_terms[i]);
        const Joined& j = joined[i - terms.size()];
        double parts = weight_of_term(j.a) + weight_of_term(j.b);
        if (parts > 0) weight = std::min(weight, parts);
      }
      words.push_back({all_terms[i], rough_stem(all_terms[i]), weight});
    }
    if (present.empty() && joined_present.empty()) return {};
    std::stable_sort(present.begin(), present.end(),
                     [](const Present& a, const Present& b) { return a.all < b.all; });

    // Candidate snippets from several queries.
    std::unordered_set<int64_t> pool;
    // The first `count` listed snippets, in store order, that hold any (or,
    // with `all`, every) one of `terms`. The query stops there: ranking
    // every match first would cost a pass over each term's whole list.
    auto collect = [&](const std::vector<std::string>& phrase_terms, bool all,
                       int64_t count) -> Result<size_t> {
      if (phrase_terms.empty()) return size_t{0};
      std::string match = all ? conjunction(phrase_terms) : match_expression(phrase_terms);
      auto tq = std::chrono::steady_clock::now();
      if (lists) {
        std::vector<std::span<const uint64_t>> of_terms;
        for (const auto& t : phrase_terms) {
          auto list = lists(t);
          if (!list) return fail(list.error().wrap("searching"));
          of_terms.emplace_back(**list);
        }
        auto found = postings::first_matches(std::span<const std::span<const uint64_t>>(of_terms),
                                             all, static_cast<size_t>(count), in_scope);
        for (uint64_t id : found) pool.insert(static_cast<int64_t>(id));
        logger()->debug("  lists {:.1f} ms {} rows: {}", ms_since(tq), found.size(), match);
        return found.size();
      }
      auto stmt = db->prepare(
          "SELECT rowid FROM blob_fts WHERE blob_fts MATCH ?1 AND korvo_allowed(?2, rowid) "
          "LIMIT ?3");
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, match)
          .bind_pointer(2, const_cast<BlobScope*>(&scope), kScopeType)
          .bind(3, count);
      size_t n = 0;
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error().wrap("searching"));
        if (!*row) break;
        pool.insert(stmt->column_int64(0));
        ++n;
      }
      logger()->debug("  query {:.1f} ms {} rows: {}", ms_since(tq), n, match);
      return n;
    };
    // Any of the terms, the rarest first, as many as are affordable.
    {
      std::vector<std::string> any;
      int64_t total = 0;
      for (const auto& p : present) {
        if (!any.empty() && total + p.all > max_ranked_snippets_) break;
        total += p.all;
        any.push_back(p.term);
      }
      if (auto r = collect(any, false, kAnyTermsCandidates); !r) return fail(r.error());
    }
    // All terms together, then all but one; rows where every term meets
    // are few, so common terms cost little here.
    if (present.size() >= 2) {
      std::vector<std::string> conj;
      for (size_t i = 0; i < present.size() && i < kMaxConjunctionTerms; ++i)
        conj.push_back(present[i].term);
      bool affordable = present.front().all <= 4 * max_ranked_snippets_;
      size_t found = 0;
      if (affordable) {
        auto r = collect(conj, true, kAllTermsCandidates);
        if (!r) return fail(r.error());
        found = *r;
      }
      if (affordable && found < kWantAllTerms && conj.size() >= 3) {
        for (size_t skip = 0; skip < conj.size(); ++skip) {
          std::vector<std::string> rest;
          for (size_t i = 0; i < conj.size(); ++i)
            if (i != skip) rest.push_back(conj[i]);
          if (skip == 0 && present[1].all > 4 * max_ranked_snippets_) continue;
          if (auto r = collect(rest, true, kAllButOneCandidates); !r) return fail(r.error());
        }
      }
    }
    if (!joined_present.empty()) {
      if (auto r = collect(joined_present, false, kJoinedCandidates); !r) return fail(r.error());
    }
    t_candidates = ms_since(t_start) - t_counts;
    n_candidates = pool.size();
    if (pool.empty()) return {};

    // Score every candidate by its text; read each blob once.
    std::map<int64_t, std::vector<int64_t>> by_blob;  // blob id -> snippet numbers
    for (int64_t rowid : pool)
      by_blob[rowid >> kSnippetBits].push_back(rowid & ((int64_t{1} << kSnippetBits) - 1));
    std::unordered_map<int64_t, BlobRow> rows;
    struct Scored {
      int64_t blob_id;
      int64_t snippet;
      double score;
    };
    std::vector<Scored> scored;
    std::unordered_map<std::string, std::vector<double>> per_file;
    SnippetScorer scorer(words);
    std::vector<int64_t> blob_ids;
    for (const auto& [blob_id, snippets] : by_blob) blob_ids.push_back(blob_id);
    std::vector<BlobRecord> records;
    auto read = view.read_blobs(blob_ids, [&](BlobRecord&& r) -> Result<void> {
      records.push_back(std::move(r));
      return {};
    });
    if (!read) return fail(read.error());
    // In blob order, as the snippets were scored before.
    std::sort(records.begin(), records.end(),
              [](const BlobRecord& a, const BlobRecord& b) { return a.id < b.id; });
    for (auto& record : records) {
      const int64_t blob_id = record.id;
      auto& snippets = by_blob[blob_id];
      BlobRow r{std::move(record.name), std::move(record.path), std::move(record.content),
                record.line_count, record.snippet_lines};
      std::vector<std::string_view> lines = split_lines(r.content);
      std::string file(parse_chunk_path(r.path).file_path);
      double factor = path_factor(file, words);
      scorer.set_text(lines);
      std::sort(snippets.begin(), snippets.end());
      for (int64_t s : snippets) {
        size_t first = static_cast<size_t>(s * r.snippet_lines);
        size_t last = static_cast<size_t>((s + 1) * r.snippet_lines);
        double score = scorer.score(first, last) * factor;
        if (score <= 0) continue;
        scored.push_back({blob_id, s, score});
        per_file[file].push_back(score);
      }
      rows.emplace(blob_id, std::move(r));
    }
    n_blobs = by_blob.size();
    t_scoring = ms_since(t_start) - t_counts - t_candidates;
    std::unordered_map<std::string, double> file_scores;
    for (auto& [file, scores] : per_file) {
      std::sort(scores.begin(), scores.end(), std::greater<>());
      file_scores[file] = file_score(scores);
    }

    // Neighbouring snippets of one blob merge into one hit.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      return a.blob_id != b.blob_id ? a.blob_id < b.blob_id : a.snippet < b.snippet;
    });
    std::vector<Group> groups;
    for (const auto& c : scored) {
      Group* last = groups.empty() ? nullptr : &groups.back();
      if (last && last->blob_id == c.blob_id && last->last_snippet + 1 == c.snippet &&
          last->last_snippet - last->first_snippet + 1 < kMaxMergedSnippets) {
        last->last_snippet = c.snippet;
        last->score = std::max(last->score, c.score);
      } else {
        groups.push_back({c.blob_id, c.snippet, c.snippet, c.score});
      }
    }
    auto file_of = [&](const Group& g) {
      return std::string(parse_chunk_path(rows.at(g.blob_id).path).file_path);
    };
    // The best group of every file, files in the order of their scores;
    // then the other groups by their own scores.
    std::vector<std::pair<double, size_t>> order;  // (sort key, group)
    {
      std::unordered_map<std::string, size_t> best;  // file -> group
      for (size_t i = 0; i < groups.size(); ++i) {
        auto [it, fresh] = best.emplace(file_of(groups[i]), i);
        if (!fresh && groups[i].score > groups[it->second].score) it->second = i;
      }
      std::vector<std::pair<double, size_t>> firsts, rest;
      std::unordered_set<size_t> is_first;
      for (auto& [file, g] : best) {
        firsts.emplace_back(file_scores[file], g);
        is_first.insert(g);
      }
      for (size_t i = 0; i < groups.size(); ++i)
        if (!is_first.contains(i)) rest.emplace_back(groups[i].score, i);
      auto by_score = [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        const Group& ga = groups[a.second];
        const Group& gb = groups[b.second];
        return ga.blob_id != gb.blob_id ? ga.blob_id < gb.blob_id
                                        : ga.first_snippet < gb.first_snippet;
      };
      std::sort(firsts.begin(), firsts.end(), by_score);
      std::sort(rest.begin(), rest.end(), by_score);
      order = std::move(firsts);
      double floor = order.empty() ? 0 : order.back().first;
      for (auto& [score, g] : rest) order.emplace_back(std::min(score, floor), g);
    }
    if (order.size() > limit) order.resize(limit);

    for (const auto& [score, gi] : order) {
      const Group& g = groups[gi];
      const BlobRow& blob = rows.at(g.blob_id);
      int64_t first = g.first_snippet * blob.snippet_lines + 1;
      int64_t last = std::min((g.last_snippet + 1) * blob.snippet_lines, blob.line_count);
      if (first > last) continue;
      ChunkPath cp = parse_chunk_path(blob.path);
      int64_t offset = 0;
      if (cp.chunk > 1) {
        auto per_chunk = chunk_lines(view, scope, cp, blob.line_count);
        if (!per_chunk) return fail(per_chunk.error());
        offset = (cp.chunk - 1) * *per_chunk;
      }
      hits.push_back(Hit{std::string(cp.file_path), blob.name, first + offset, last + offset,
                         slice_lines(blob.content, first, last), score});
    }
    return {};
  });
  if (!result) return fail(result.error());
  logger()->debug(
      "search: {} terms, counts {:.1f} ms, candidates {:.1f} ms ({} snippets of {} blobs), "
      "scoring {:.1f} ms, total {:.1f} ms",
      terms.size(), t_counts, t_candidates, n_candidates, n_blobs, t_scoring, ms_since(t_start));
  return hits;
}

std::string format_retrieval(std::span<const Hit> hits, size_t max_chars) {
  std::string out;
  size_t used = 0;  // characters in `out`
  for (const Hit& hit : hits) {
    std::string_view sep = out.empty() ? "" : "\n\n";
    // Take as many whole lines as fit together with their header.
    std::string_view text = hit.text;
    int64_t last = hit.start_line - 1;
    size_t text_end = 0;    // bytes of `text` kept
    size_t text_chars = 0;  // characters kept
    size_t pos = 0;
    std::string header;
    auto header_for = [&](int64_t end_line) {
      return "Path: " + hit.path + " (lines " + std::to_string(hit.start_line) + "-" +
             std::to_string(end_line) + ")\n";
    };
    while (pos <= text.size() && last < hit.end_line) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      size_t chars = utf8::length(text.substr(pos, end - pos)) + (pos > 0 ? 1 : 0);
      std::string h = header_for(last + 1);
      if (used + sep.size() + utf8::length(h) + text_chars + chars > max_chars) break;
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
    used += sep.size() + utf8::length(header) + text_chars;
    if (last < hit.end_line) break;  // cut: the budget is spent
  }
  return out;
}

}  // namespace korvo::backend
