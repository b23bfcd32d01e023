// The memory service on PostgreSQL. Implementation notes: a fact keeps the
// identifier-aware terms of its content (terms.h) as a tsvector under the
// korvo_terms configuration (pg_schema.cpp), with its term count for BM25's
// length normalisation. A search asks, term by term, which of the
// container's facts hold the term and how often; from that C++ computes the
// score (share of the query's terms held) and BM25 (k1 = 1.2, b = 0.75, as
// FTS5), over the container's facts. Several processes may write at once:
// deletions lock the rows they remove, and a prompt import takes an advisory
// lock per container so that duplicate detection sees every earlier import.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "backend/memory_store.h"
#include "backend/terms.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Keeps the memory service's documents, facts and events in PostgreSQL, running every operation as
// a callback in `pool_.read` or `pool_.write` and returning only what the last run of that
// callback filled in. Saving writes one document row and one fact row together, and the fact row
// holds its terms as a tsvector and a term count. Forgetting locks fact rows and removes each
// through `delete_fact`, which also drops a document once its last fact is gone. Search collects,
// term by term, which facts hold the term, loads those facts, and scores and ranks them in C++. A
// `prompt_submitted` event carries a SHA-256 key of its white-space-normalised text, and
// `import_prompts` checks that key under a per-container advisory lock to skip duplicates.
std::optional<std::string> metadata_text(const std::optional<json>& v) {
  if (!v) return std::nullopt;
  // Writes compact JSON and replaces invalid UTF-8 instead of throwing, so odd metadata still
  // stores.
  return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A NULL column or text that does not parse gives nullopt; parsing with exceptions off means bad
// stored JSON never throws while a row is being read.
std::optional<json> metadata_column(const PgResult& r, int row, int column) {
  if (r.is_null(row, column)) return std::nullopt;
  json value = json::parse(r.text(row, column), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Keeps NULL apart from an empty string, which would otherwise read back the same.
std::optional<std::string> optional_text(const PgResult& r, int row, int column) {
  if (r.is_null(row, column)) return std::nullopt;
  return r.text(row, column);
}

// Advisory lock keys of prompt imports, one per container.
constexpr const char* kLockImport =
    "SELECT pg_advisory_xact_lock(hashtextextended('korvo.prompts:' || $1, 0))";

// Runs on the caller's connection, inside the caller's transaction, after the caller has locked
// the fact row with FOR UPDATE; the document delete is a no-op while any fact still points at it.
Result<void> delete_fact(PgConn& conn, int64_t seq, const std::string& document_id) {
  auto fact = conn.query("DELETE FROM memory_facts WHERE seq = $1", {seq});
  if (!fact) return fail(fact.error());
  // A document goes with its last fact.
  auto doc = conn.query(
      "DELETE FROM memory_documents WHERE id = $1 AND NOT EXISTS "
      "(SELECT 1 FROM memory_facts WHERE document_id = $1)",
      {document_id});
  if (!doc) return fail(doc.error());
  return {};
}

class PgMemoryStore final : public MemoryStore {
 public:
  explicit PgMemoryStore(PgPool& pool) : pool_(pool) {}

  // The terms are built before the transaction starts, and the count of spaces in that terms
  // string becomes the fact's length for BM25 normalisation.
  Result<MemoryDocument> save_document(std::string_view tag, std::string_view content,
                                       const std::optional<json>& metadata,
                                       const std::optional<std::string>& task_type) override {
    MemoryDocument doc = new_document(tag, content, metadata, task_type);
    // `new_document` puts the document's single fact id here, and that id is what search shows and
    // forgetting takes.
    const std::string& fact_id = doc.fact_ids.front();
    std::string terms;
    append_terms(content, terms);
    int64_t term_count = std::count(terms.begin(), terms.end(), ' ');
    // Both inserts share one write, so a document is never committed without its fact.
    auto written = pool_.write([&](PgConn& conn) -> Result<void> {
      auto d = conn.query(
          "INSERT INTO memory_documents(id, container_tag, content, metadata, task_type, "
          "created_at) VALUES($1, $2, $3, $4, $5, $6)",
          {doc.id, tag, content, metadata_text(metadata), task_type, doc.created_at});
      if (!d) return fail(d.error());
      auto f = conn.query(
          "INSERT INTO memory_facts(id, document_id, container_tag, content, created_at, terms, "
          "term_count) VALUES($1, $2, $3, $4, $5, to_tsvector('korvo_terms', $6), $7)",
          {fact_id, doc.id, tag, content, doc.created_at, terms, term_count});
      if (!f) return fail(f.error());
      return {};
    });
    if (!written) return fail(written.error());
    return doc;
  }

  Result<DocumentPage> list_documents(std::string_view tag, int64_t limit, int64_t page) override {
    DocumentPage out;
    // A tag that `pg_text_ok` rejects gives an empty page with total 0 and no query.
    if (!pg_text_ok(tag)) return out;
    auto read = pool_.read([&](PgConn& conn) -> Result<void> {
      out = {};
      auto count =
          conn.query("SELECT count(*) FROM memory_documents WHERE container_tag = $1", {tag});
      if (!count) return fail(count.error());
      // Counts all of the container's documents, not just this page.
      out.total = count->int64(0, 0);
      // Fact ids are "mem_" and a UUID, so a comma separates them safely.
      auto rows = conn.query(
          "SELECT d.id, d.content, d.metadata, d.task_type, d.created_at, "
          "coalesce((SELECT string_agg(f.id, ',' ORDER BY f.seq) FROM memory_facts f "
          "WHERE f.document_id = d.id), '') "
          "FROM memory_documents d WHERE d.container_tag = $1 "
          "ORDER BY d.seq DESC LIMIT $2 OFFSET $3",
          {tag, limit, (page - 1) * limit});
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) {
        MemoryDocument d;
        d.id = rows->text(i, 0);
        d.container_tag = std::string(tag);
        d.content = rows->text(i, 1);
        d.metadata = metadata_column(*rows, i, 2);
        d.task_type = optional_text(*rows, i, 3);
        d.created_at = rows->int64(i, 4);
        std::string ids = rows->text(i, 5);
        // An empty string gives no ids; "a,b" yields "a" (comma at 1), then start 2 finds no comma
        // and yields "b".
        for (size_t start = 0; start < ids.size();) {
          size_t comma = ids.find(',', start);
          if (comma == std::string::npos) comma = ids.size();
          d.fact_ids.push_back(ids.substr(start, comma - start));
          start = comma + 1;
        }
        out.documents.push_back(std::move(d));
      }
      return {};
    });
    if (!read) return fail(read.error());
    return out;
  }

  // The fact must belong to `tag`; an id from another container matches no row and gives nullopt.
  Result<std::optional<std::string>> forget_by_id(std::string_view tag,
                                                  std::string_view id) override {
    std::optional<std::string> forgotten;
    if (!pg_text_ok(tag) || !pg_text_ok(id)) return forgotten;
    auto written = pool_.write([&](PgConn& conn) -> Result<void> {
      forgotten.reset();
      auto row = conn.query(
          "SELECT seq, document_id FROM memory_facts WHERE id = $1 AND container_tag = $2 "
          "FOR UPDATE",
          {id, tag});
      if (!row) return fail(row.error());
      // With no such fact nothing is deleted and `forgotten` stays empty.
      if (row->rows() == 0) return {};
      if (auto r = delete_fact(conn, row->int64(0, 0), row->text(0, 1)); !r) return r;
      forgotten = std::string(id);
      return {};
    });
    if (!written) return fail(written.error());
    return forgotten;
  }

  // Every matching fact is deleted in one transaction, so a failing delete leaves all of them in
  // place.
  Result<std::optional<std::string>> forget_by_content(std::string_view tag,
                                                       std::string_view content) override {
    std::optional<std::string> newest;
    if (!pg_text_ok(tag) || !pg_text_ok(content)) return newest;
    auto written = pool_.write([&](PgConn& conn) -> Result<void> {
      newest.reset();
      auto rows = conn.query(
          "SELECT seq, id, document_id FROM memory_facts WHERE container_tag = $1 AND "
          "content = $2 ORDER BY seq DESC FOR UPDATE",
          {tag, content});
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) {
        // Rows come newest first (seq DESC), so the first row's id is the one returned.
        if (!newest) newest = rows->text(i, 1);
        if (auto r = delete_fact(conn, rows->int64(i, 0), rows->text(i, 2)); !r) return r;
      }
      return {};
    });
    if (!written) return fail(written.error());
    return newest;
  }

  Result<std::vector<SearchHit>> search(std::string_view tag, std::string_view query, int64_t limit,
                                        double threshold) override {
    std::vector<std::string> terms = query_terms(query);
    std::vector<SearchHit> hits;
    // A query with no terms, or a rejected tag, gives no hits without touching the database.
    if (terms.empty() || !pg_text_ok(tag)) return hits;
    struct Candidate {
      SearchHit hit;
      double bm25 = 0;  // higher is better
      int64_t seq = 0;
      int64_t length = 0;
      size_t matched = 0;
    };
    std::vector<Candidate> candidates;
    auto read = pool_.read([&](PgConn& conn) -> Result<void> {
      candidates.clear();
      auto stats = conn.query(
          "SELECT count(*), coalesce(avg(term_count), 0) FROM memory_facts "
          "WHERE container_tag = $1",
          {tag});
      if (!stats) return fail(stats.error());
      // `n` is the number of facts in the container, and the average length is floored at 1 so the
      // BM25 denominator stays defined when the container is empty or every term count is 0.
      const double n = static_cast<double>(stats->int64(0, 0));
      const double avg_length = std::max(stats->number(0, 1), 1.0);
      // Per term: the facts holding it, with how often.
      std::vector<std::vector<std::pair<int64_t, int64_t>>> holders(terms.size());
      std::unordered_map<int64_t, size_t> by_seq;
      std::vector<int64_t> seqs;
      for (size_t t = 0; t < terms.size(); ++t) {
        // `@@` keeps the facts that match the term; unnesting their tsvector and summing the
        // positions of the term's own lexemes gives its frequency in each fact, summed over
        // lexemes when the term yields several.
        auto rows = conn.query(
            "SELECT f.seq, sum(cardinality(x.positions)) FROM memory_facts f, unnest(f.terms) x "
            "WHERE f.container_tag = $1 AND f.terms @@ plainto_tsquery('korvo_terms', $2) "
            "AND x.lexeme = ANY(tsvector_to_array(to_tsvector('korvo_terms', $2))) "
            "GROUP BY f.seq",
            {tag, terms[t]});
        if (!rows) return fail(rows.error());
        for (int i = 0; i < rows->rows(); ++i) {
          int64_t seq = rows->int64(i, 0);
          holders[t].emplace_back(seq, rows->int64(i, 1));
          // `by_seq` gives each distinct fact its candidate slot in first-seen order, and `seqs`
          // lists them for the fetch below.
          if (by_seq.emplace(seq, seqs.size()).second) seqs.push_back(seq);
        }
      }
      if (seqs.empty()) return {};
      std::vector<std::string> seq_texts;
      // The seqs go over as a text array and are cast to bigint[] in SQL.
      for (int64_t s : seqs) seq_texts.push_back(std::to_string(s));
      auto rows = conn.query(
          "SELECT f.seq, f.id, f.document_id, f.content, d.metadata, f.created_at, f.term_count "
          "FROM memory_facts f LEFT JOIN memory_documents d ON d.id = f.document_id "
          "WHERE f.seq = ANY($1::bigint[])",
          {pg_text_array(seq_texts)});
      if (!rows) return fail(rows.error());
      candidates.resize(seqs.size());
      // Marks the slots whose fact row came back; the rest are dropped after scoring.
      std::vector<bool> present(seqs.size(), false);
      for (int i = 0; i < rows->rows(); ++i) {
        auto it = by_seq.find(rows->int64(i, 0));
        if (it == by_seq.end()) continue;
        Candidate& c = candidates[it->second];
        present[it->second] = true;
        c.seq = it->first;
        c.hit.fact.id = rows->text(i, 1);
        c.hit.fact.document_id = rows->text(i, 2);
        c.hit.fact.content = rows->text(i, 3);
        c.hit.fact.metadata = metadata_column(*rows, i, 4);
        c.hit.fact.created_at = rows->int64(i, 5);
        c.length = rows->int64(i, 6);
      }
      constexpr double k1 = 1.2, b = 0.75;
      for (const auto& holding : holders) {
        const double df = static_cast<double>(holding.size());
        // FTS5's inverse document frequency, kept above zero.
        const double idf = std::max(std::log((n - df + 0.5) / (df + 0.5)), 1e-6);
        for (const auto& [seq, tf] : holding) {
          // Every seq in `holders` was entered into `by_seq` above, so this lookup never adds a
          // key.
          Candidate& c = candidates[by_seq[seq]];
          ++c.matched;
          const double f = static_cast<double>(tf);
          // Example: tf=1 in a fact of average length gives a denominator of 1 + 1.2 = 2.2 against
          // a numerator of 2.2, so the term adds exactly its idf.
          c.bm25 += idf * f * (k1 + 1) /
                    (f + k1 * (1 - b + b * static_cast<double>(c.length) / avg_length));
        }
      }
      // A fact deleted between the two statements is left out.
      std::vector<Candidate> kept;
      for (size_t i = 0; i < candidates.size(); ++i)
        if (present[i]) kept.push_back(std::move(candidates[i]));
      candidates = std::move(kept);
      return {};
    });
    if (!read) return fail(read.error());
    // Example: a fact that holds 2 of 3 query terms scores 2/3 ≈ 0.667.
    for (auto& c : candidates)
      c.hit.score = static_cast<double>(c.matched) / static_cast<double>(terms.size());
    // Ties on score fall to BM25, then to the larger seq, which is the newer fact.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       if (a.hit.score != b.hit.score) return a.hit.score > b.hit.score;
                       if (a.bm25 != b.bm25) return a.bm25 > b.bm25;
                       return a.seq > b.seq;
                     });
    for (auto& c : candidates) {
      // A limit of 0 or less gives no hits.
      if (static_cast<int64_t>(hits.size()) >= limit) break;
      // The 1e-9 slack keeps a score that equals the threshold up to rounding, for example 2/3
      // against a threshold of 0.6666666667.
      if (c.hit.score + 1e-9 < threshold) continue;
      hits.push_back(std::move(c.hit));
    }
    return hits;
  }

  // The LEFT JOIN keeps a fact whose document row is gone, with its metadata read as null; the
  // metadata shown is always the document's.
  Result<std::vector<MemoryFact>> recent_facts(std::string_view tag, int64_t limit) override {
    std::vector<MemoryFact> facts;
    if (!pg_text_ok(tag)) return facts;
    auto read = pool_.read([&](PgConn& conn) -> Result<void> {
      facts.clear();
      auto rows = conn.query(
          "SELECT f.id, f.document_id, f.content, d.metadata, f.created_at FROM memory_facts f "
          "LEFT JOIN memory_documents d ON d.id = f.document_id "
          "WHERE f.container_tag = $1 ORDER BY f.seq DESC LIMIT $2",
          {tag, limit});
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) {
        facts.push_back(MemoryFact{rows->text(i, 0), rows->text(i, 1), rows->text(i, 2),
                                   metadata_column(*rows, i, 3), rows->int64(i, 4)});
      }
      return {};
    });
    if (!read) return fail(read.error());
    return facts;
  }

  Result<int64_t> count_facts(std::string_view tag) override {
    int64_t n = 0;
    // A tag that `pg_text_ok` rejects counts 0.
    if (!pg_text_ok(tag)) return n;
    auto read = pool_.read([&](PgConn& conn) -> Result<void> {
      auto row = conn.query("SELECT count(*) FROM memory_facts WHERE container_tag = $1", {tag});
      if (!row) return fail(row.error());
      n = row->int64(0, 0);
      return {};
    });
    if (!read) return fail(read.error());
    return n;
  }

  Result<MemoryEvent> record_event(std::string_view tag, std::string_view type,
                                   std::string_view content,
                                   const std::optional<std::string>& source,
                                   const std::optional<json>& metadata) override {
    MemoryEvent event = new_event(type, content, source, metadata);
    std::optional<std::string> prompt_key;
    // Only `prompt_submitted` events get a key, and other types store NULL; this path records the
    // event even when the key already exists.
    if (type == "prompt_submitted") prompt_key = sha256_hex(normalize_space(content));
    auto written = pool_.write([&](PgConn& conn) -> Result<void> {
      auto row = conn.query(
          "INSERT INTO memory_events(id, container_tag, type, content, prompt_key, source, "
          "metadata, created_at) VALUES($1, $2, $3, $4, $5, $6, $7, $8) RETURNING seq",
          {event.id, tag, type, content, prompt_key, source, metadata_text(metadata),
           event.created_at});
      if (!row) return fail(row.error());
      // `seq` comes from RETURNING, so the returned event carries its stored insertion order.
      event.seq = row->int64(0, 0);
      return {};
    });
    if (!written) return fail(written.error());
    return event;
  }

  Result<ImportCounts> import_prompts(std::string_view tag,
                                      const std::optional<std::string>& source,
                                      const std::vector<std::string>& prompts) override {
    ImportCounts counts;
    // Every prompt in the batch gets this same metadata.
    const std::optional<std::string> metadata = json{{"importedFrom", "batch"}}.dump();
    auto written = pool_.write([&](PgConn& conn) -> Result<void> {
      counts = {};
      // The lock is held until the transaction ends, so a second import for the same container
      // waits and then sees every key the first one inserted.
      auto locked = conn.query(kLockImport, {tag});
      if (!locked) return fail(locked.error());
      // One timestamp covers the whole batch.
      const int64_t now = now_ms();
      for (const auto& prompt : prompts) {
        // An insert earlier in this transaction is visible to the later SELECT, so repeats within
        // the batch are skipped too: ["a b", "a  b", "  "] gives 1 imported and 2 skipped.
        std::string normal = normalize_space(prompt);
        if (normal.empty()) {
          ++counts.skipped;
          continue;
        }
        std::string key = sha256_hex(normal);
        auto exists = conn.query(
            "SELECT 1 FROM memory_events WHERE container_tag = $1 AND prompt_key = $2 LIMIT 1",
            {tag, key});
        if (!exists) return fail(exists.error());
        if (exists->rows() > 0) {
          ++counts.skipped;
          continue;
        }
        auto insert = conn.query(
            "INSERT INTO memory_events(id, container_tag, type, content, prompt_key, source, "
            "metadata, created_at) VALUES($1, $2, 'prompt_submitted', $3, $4, $5, $6, $7)",
            {new_id("evt_"), tag, prompt, key, source, metadata, now});
        if (!insert) return fail(insert.error());
        ++counts.imported;
      }
      return {};
    });
    if (!written) return fail(written.error());
    return counts;
  }

  Result<std::vector<MemoryEvent>> events(std::string_view tag, int64_t limit) override {
    std::vector<MemoryEvent> out;
    if (!pg_text_ok(tag)) return out;
    auto read = pool_.read([&](PgConn& conn) -> Result<void> {
      out.clear();
      auto rows = conn.query(
          "SELECT id, type, content, source, metadata, created_at, seq FROM memory_events "
          "WHERE container_tag = $1 ORDER BY seq DESC LIMIT $2",
          {tag, limit});
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) {
        MemoryEvent e;
        e.id = rows->text(i, 0);
        e.type = rows->text(i, 1);
        e.content = rows->text(i, 2);
        e.source = optional_text(*rows, i, 3);
        e.metadata = metadata_column(*rows, i, 4);
        e.created_at = rows->int64(i, 5);
        e.seq = rows->int64(i, 6);
        out.push_back(std::move(e));
      }
      return {};
    });
    if (!read) return fail(read.error());
    return out;
  }

 private:
  PgPool& pool_;
};

}  // namespace

// Opening runs no query, so a missing schema only shows up as errors from later operations.
std::unique_ptr<MemoryStore> MemoryStore::open(PgPool& pool) {
  return std::make_unique<PgMemoryStore>(pool);
}

}  // namespace korvo::backend
