// Implementation notes: a fact's FTS row holds the identifier-aware terms of
// its content (terms.h), so that "parseHTTPRequest" is found by "http
// request", under the same porter tokenizer as the blob index. A search
// first collects the container's facts that match any query term, ranked by
// bm25(); a second pass asks FTS, term by term, which of them hold each term,
// which gives the score: the share of the query's terms a fact holds. The
// prompt key of a prompt_submitted event is the SHA-256 of its
// white-space-normalised text, indexed per container, so that duplicate
// detection stays one index lookup however many prompts are stored.
#include "backend/memory_store.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "backend/terms.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// On disk; changing these needs a migration.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memory_documents(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  container_tag TEXT NOT NULL,
  content TEXT NOT NULL,
  metadata TEXT,
  task_type TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS memory_documents_by_tag ON memory_documents(container_tag, seq);
CREATE TABLE IF NOT EXISTS memory_facts(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  document_id TEXT NOT NULL,
  container_tag TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS memory_facts_by_tag ON memory_facts(container_tag, seq);
CREATE INDEX IF NOT EXISTS memory_facts_by_document ON memory_facts(document_id);
CREATE INDEX IF NOT EXISTS memory_facts_by_content ON memory_facts(container_tag, content);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(
  terms,
  tokenize="porter unicode61 remove_diacritics 2 tokenchars '_'"
);
CREATE TABLE IF NOT EXISTS memory_events(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  container_tag TEXT NOT NULL,
  type TEXT NOT NULL,
  content TEXT NOT NULL,
  prompt_key TEXT,
  source TEXT,
  metadata TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS memory_events_by_tag ON memory_events(container_tag, seq);
CREATE INDEX IF NOT EXISTS memory_events_by_prompt
  ON memory_events(container_tag, prompt_key) WHERE prompt_key IS NOT NULL;
)sql";

// Candidates a search ranks before scoring; enough for any page of results.
constexpr int64_t kMaxCandidates = 2000;

// Returns nullopt both for a NULL column and for text that does not parse as JSON. Unreadable
// metadata therefore reads as absent instead of failing the whole query.
std::optional<json> metadata_column(const Stmt& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  json value = json::parse(s.column_text_view(column), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Binds the string, or SQL NULL when it is nullopt.
void bind_optional(Stmt& s, int index, const std::optional<std::string>& v) {
  if (v)
    s.bind(index, *v);
  else
    s.bind_null(index);
}

// Stores metadata as compact one-line JSON. The replace handler substitutes U+FFFD for invalid
// UTF-8 in strings instead of throwing while dumping.
void bind_metadata(Stmt& s, int index, const std::optional<json>& v) {
  if (v)
    s.bind(index, v->dump(-1, ' ', false, json::error_handler_t::replace));
  else
    s.bind_null(index);
}

// Starts from an empty string so that append_terms writes only this content's terms. The result is
// the text of the fact's FTS row.
std::string fact_terms(std::string_view content) {
  std::string terms;
  append_terms(content, terms);
  return terms;
}

// Removes the FTS row first (its rowid is the fact's seq), then the fact, then the document if no
// fact still points at it. The first failing step returns its error, and the later steps do not
// run.
Result<void> delete_fact(Db& db, int64_t seq, const std::string& document_id) {
  auto fts = db.prepare("DELETE FROM memory_fts WHERE rowid = ?1");
  if (!fts) return fail(fts.error());
  if (auto r = fts->bind(1, seq).run(); !r) return r;
  auto fact = db.prepare("DELETE FROM memory_facts WHERE seq = ?1");
  if (!fact) return fail(fact.error());
  if (auto r = fact->bind(1, seq).run(); !r) return r;
  // A document goes with its last fact.
  auto doc = db.prepare(
      "DELETE FROM memory_documents WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM memory_facts WHERE document_id = ?1)");
  // Both uses of ?1 in the statement take the one bound document id.
  if (!doc) return fail(doc.error());
  return doc->bind(1, document_id).run();
}

}  // namespace

// The SQLite engine of the memory service.
class SqliteMemoryStore final : public MemoryStore {
 public:
  // Keeps a reference to db without owning it, so the Database must outlive the store.
  explicit SqliteMemoryStore(Database& db) : db_(db) {}

  Result<MemoryDocument> save_document(std::string_view tag, std::string_view content,
                                       const std::optional<nlohmann::json>& metadata,
                                       const std::optional<std::string>& task_type) override;
  Result<DocumentPage> list_documents(std::string_view tag, int64_t limit, int64_t page) override;
  Result<std::optional<std::string>> forget_by_id(std::string_view tag,
                                                  std::string_view id) override;
  Result<std::optional<std::string>> forget_by_content(std::string_view tag,
                                                       std::string_view content) override;
  Result<std::vector<SearchHit>> search(std::string_view tag, std::string_view query, int64_t limit,
                                        double threshold) override;
  Result<std::vector<MemoryFact>> recent_facts(std::string_view tag, int64_t limit) override;
  Result<int64_t> count_facts(std::string_view tag) override;
  Result<MemoryEvent> record_event(std::string_view tag, std::string_view type,
                                   std::string_view content,
                                   const std::optional<std::string>& source,
                                   const std::optional<nlohmann::json>& metadata) override;
  Result<ImportCounts> import_prompts(std::string_view tag,
                                      const std::optional<std::string>& source,
                                      const std::vector<std::string>& prompts) override;
  Result<std::vector<MemoryEvent>> events(std::string_view tag, int64_t limit) override;

 private:
  Database& db_;
};

// The eight types match the list that the events route names in its error message. The set's views
// refer to string literals, which live for the whole program.
bool is_event_type(std::string_view type) {
  static const std::unordered_set<std::string_view> kTypes = {"prompt_submitted",
                                                              "assistant_response_accepted",
                                                              "assistant_response_rejected",
                                                              "user_edited_code",
                                                              "user_reverted_change",
                                                              "review_comment_added",
                                                              "preference_corrected",
                                                              "session_imported"};
  return kTypes.contains(type);
}

// Trims white space at both ends and collapses each inner run to one space. For example, "  a \n\t
// b  " becomes "a b". Other code points are copied as their original bytes.
std::string normalize_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    // utf8::next moves i past exactly one code point, so at..i spans that code point's bytes.
    if (utf8::is_white_space(utf8::next(text, &i))) {
      // A space is owed only once something has been written, which drops leading white space. A
      // trailing pending space is never written.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

// Every statement in the schema uses IF NOT EXISTS, so opening an existing database leaves its
// tables as they are. Any failure is wrapped with what was being done.
Result<std::unique_ptr<MemoryStore>> MemoryStore::open(Database& db) {
  auto created = db.write([](Db& conn) { return conn.exec(kSchema); });
  if (!created) return fail(created.error().wrap("creating memory tables"));
  return std::unique_ptr<MemoryStore>(new SqliteMemoryStore(db));
}

// Stores one document as one fact with the same content. The document row, the fact row and the
// fact's FTS row are all written in a single db_.write callback.
Result<MemoryDocument> SqliteMemoryStore::save_document(
    std::string_view tag, std::string_view content, const std::optional<json>& metadata,
    const std::optional<std::string>& task_type) {
  MemoryDocument doc = new_document(tag, content, metadata, task_type);
  // new_document always creates exactly one fact id, so front() is valid.
  const std::string& fact_id = doc.fact_ids.front();
  auto written = db_.write([&](Db& db) -> Result<void> {
    auto d = db.prepare(
        "INSERT INTO memory_documents(id, container_tag, content, metadata, task_type, created_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!d) return fail(d.error());
    d->bind(1, doc.id).bind(2, tag).bind(3, content);
    bind_metadata(*d, 4, metadata);
    bind_optional(*d, 5, task_type);
    d->bind(6, doc.created_at);
    if (auto r = d->run(); !r) return r;
    auto f = db.prepare(
        "INSERT INTO memory_facts(id, document_id, container_tag, content, created_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!f) return fail(f.error());
    if (auto r = f->bind(1, fact_id)
                     .bind(2, doc.id)
                     .bind(3, tag)
                     .bind(4, content)
                     .bind(5, doc.created_at)
                     .run();
        !r)
      return r;
    // This must be read right after the fact insert. The fact's seq is its rowid, and giving the
    // FTS row the same rowid is what the search's join on f.seq = memory_fts.rowid relies on.
    int64_t seq = db.last_insert_rowid();
    auto fts = db.prepare("INSERT INTO memory_fts(rowid, terms) VALUES(?1, ?2)");
    if (!fts) return fail(fts.error());
    return fts->bind(1, seq).bind(2, fact_terms(content)).run();
  });
  if (!written) return fail(written.error());
  return doc;
}

// Counts all of the container's documents for out.total, then reads one page newest first by seq.
// Each document is filled with its fact ids, oldest first.
Result<DocumentPage> SqliteMemoryStore::list_documents(std::string_view tag, int64_t limit,
                                                       int64_t page) {
  DocumentPage out;
  auto read = db_.read([&](Db& db) -> Result<void> {
    auto count = db.prepare("SELECT count(*) FROM memory_documents WHERE container_tag = ?1");
    if (!count) return fail(count.error());
    count->bind(1, tag);
    if (auto row = count->step(); !row) return fail(row.error());
    out.total = count->column_int64(0);
    auto s = db.prepare(
        "SELECT id, content, metadata, task_type, created_at FROM memory_documents "
        "WHERE container_tag = ?1 ORDER BY seq DESC LIMIT ?2 OFFSET ?3");
    if (!s) return fail(s.error());
    // page and limit are bounded by the caller, so the offset cannot overflow.
    s->bind(1, tag).bind(2, limit).bind(3, (page - 1) * limit);
    // Prepared once outside the loop. It is reset and rebound for each document in the page.
    auto facts = db.prepare("SELECT id FROM memory_facts WHERE document_id = ?1 ORDER BY seq");
    if (!facts) return fail(facts.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      MemoryDocument d;
      d.id = s->column_text(0);
      d.container_tag = std::string(tag);
      d.content = s->column_text(1);
      d.metadata = metadata_column(*s, 2);
      if (!s->column_is_null(3)) d.task_type = s->column_text(3);
      d.created_at = s->column_int64(4);
      facts->reset();
      facts->bind(1, d.id);
      for (;;) {
        auto f = facts->step();
        if (!f) return fail(f.error());
        if (!*f) break;
        d.fact_ids.push_back(facts->column_text(0));
      }
      out.documents.push_back(std::move(d));
    }
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

// Matches only a fact id within the given container. A document id, an unknown id, or an id from
// another container finds no row and yields nullopt rather than an error.
Result<std::optional<std::string>> SqliteMemoryStore::forget_by_id(std::string_view tag,
                                                                   std::string_view id) {
  std::optional<std::string> forgotten;
  auto written = db_.write([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "SELECT seq, document_id FROM memory_facts WHERE id = ?1 AND container_tag = ?2");
    if (!s) return fail(s.error());
    s->bind(1, id).bind(2, tag);
    auto row = s->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    int64_t seq = s->column_int64(0);
    std::string document_id = s->column_text(1);
    if (auto r = delete_fact(db, seq, document_id); !r) return r;
    forgotten = std::string(id);
    return {};
  });
  if (!written) return fail(written.error());
  return forgotten;
}

// Forgets every fact in the container whose content equals the given text exactly, and returns the
// newest one's id. It returns nullopt when nothing matched.
Result<std::optional<std::string>> SqliteMemoryStore::forget_by_content(std::string_view tag,
                                                                        std::string_view content) {
  std::optional<std::string> newest;
  auto written = db_.write([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "SELECT seq, id, document_id FROM memory_facts WHERE container_tag = ?1 AND content = ?2 "
        "ORDER BY seq DESC");
    if (!s) return fail(s.error());
    s->bind(1, tag).bind(2, content);
    // The matches are gathered first, so that no delete runs while the SELECT is still being
    // stepped.
    std::vector<std::pair<int64_t, std::string>> doomed;
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (!newest) newest = s->column_text(1);
      doomed.emplace_back(s->column_int64(0), s->column_text(2));
    }
    for (const auto& [seq, document_id] : doomed)
      if (auto r = delete_fact(db, seq, document_id); !r) return r;
    return {};
  });
  if (!written) return fail(written.error());
  return newest;
}

// Collects up to kMaxCandidates facts of the container that match any query term, ranked by bm25.
// A second query per term then counts how many terms each candidate holds. Results are sorted,
// filtered by threshold and cut at limit.
Result<std::vector<SearchHit>> SqliteMemoryStore::search(std::string_view tag,
                                                         std::string_view query, int64_t limit,
                                                         double threshold) {
  std::vector<std::string> terms = query_terms(query);
  std::vector<SearchHit> hits;
  // A query that yields no terms returns no hits without touching the database.
  if (terms.empty()) return hits;
  struct Candidate {
    SearchHit hit;
    double bm25 = 0;
    int64_t seq = 0;
    size_t matched = 0;
  };
  std::vector<Candidate> candidates;
  auto read = db_.read([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "SELECT f.seq, f.id, f.document_id, f.content, d.metadata, f.created_at, "
        "bm25(memory_fts) AS rank "
        "FROM memory_fts JOIN memory_facts f ON f.seq = memory_fts.rowid "
        "LEFT JOIN memory_documents d ON d.id = f.document_id "
        "WHERE memory_fts MATCH ?1 AND f.container_tag = ?2 ORDER BY rank LIMIT ?3");
    if (!s) return fail(s.error());
    s->bind(1, match_expression(terms)).bind(2, tag).bind(3, kMaxCandidates);
    // Maps a fact's seq to its index in candidates, so that per-term rows can be credited to the
    // right candidate.
    std::unordered_map<int64_t, size_t> by_seq;
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Candidate c;
      c.seq = s->column_int64(0);
      c.hit.fact.id = s->column_text(1);
      c.hit.fact.document_id = s->column_text(2);
      c.hit.fact.content = s->column_text(3);
      c.hit.fact.metadata = metadata_column(*s, 4);
      c.hit.fact.created_at = s->column_int64(5);
      c.bm25 = s->column_double(6);
      by_seq.emplace(c.seq, candidates.size());
      candidates.push_back(std::move(c));
    }
    // With no candidates the per-term pass would find nothing to credit, so it is skipped.
    if (candidates.empty()) return {};
    auto per_term = db.prepare(
        "SELECT f.seq FROM memory_fts JOIN memory_facts f ON f.seq = memory_fts.rowid "
        "WHERE memory_fts MATCH ?1 AND f.container_tag = ?2");
    if (!per_term) return fail(per_term.error());
    // Each term is matched on its own. A fact holding "http" and "request" from the terms [http,
    // request, parse] ends with matched = 2.
    for (const auto& term : terms) {
      per_term->reset();
      per_term->bind(1, match_expression({term})).bind(2, tag);
      for (;;) {
        auto row = per_term->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // Rows for facts outside the candidate cap are ignored.
        if (auto it = by_seq.find(per_term->column_int64(0)); it != by_seq.end())
          ++candidates[it->second].matched;
      }
    }
    return {};
  });
  if (!read) return fail(read.error());
  for (auto& c : candidates)
    c.hit.score = static_cast<double>(c.matched) / static_cast<double>(terms.size());
  // The order is higher score first, then better (lower) bm25, then newer seq.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.hit.score != b.hit.score) return a.hit.score > b.hit.score;
                     if (a.bm25 != b.bm25)
                       return a.bm25 < b.bm25;  // bm25() is lower for better matches
                     return a.seq > b.seq;
                   });
  for (auto& c : candidates) {
    // Facts skipped by the threshold do not count toward the limit.
    if (static_cast<int64_t>(hits.size()) >= limit) break;
    // The small tolerance keeps a score that should equal the threshold, such as 0.5 against 0.5,
    // from being dropped by floating-point error.
    if (c.hit.score + 1e-9 < threshold) continue;
    hits.push_back(std::move(c.hit));
  }
  return hits;
}

// Returns the newest facts first. Metadata comes from the owning document through the LEFT JOIN
// and is absent if that document row is missing.
Result<std::vector<MemoryFact>> SqliteMemoryStore::recent_facts(std::string_view tag,
                                                                int64_t limit) {
  std::vector<MemoryFact> facts;
  auto read = db_.read([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "SELECT f.id, f.document_id, f.content, d.metadata, f.created_at FROM memory_facts f "
        "LEFT JOIN memory_documents d ON d.id = f.document_id "
        "WHERE f.container_tag = ?1 ORDER BY f.seq DESC LIMIT ?2");
    if (!s) return fail(s.error());
    s->bind(1, tag).bind(2, limit);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      facts.push_back(MemoryFact{s->column_text(0), s->column_text(1), s->column_text(2),
                                 metadata_column(*s, 3), s->column_int64(4)});
    }
    return {};
  });
  if (!read) return fail(read.error());
  return facts;
}

// count(*) always yields one row, so the step is checked only for an error.
Result<int64_t> SqliteMemoryStore::count_facts(std::string_view tag) {
  int64_t n = 0;
  auto read = db_.read([&](Db& db) -> Result<void> {
    auto s = db.prepare("SELECT count(*) FROM memory_facts WHERE container_tag = ?1");
    if (!s) return fail(s.error());
    s->bind(1, tag);
    auto row = s->step();
    if (!row) return fail(row.error());
    n = s->column_int64(0);
    return {};
  });
  if (!read) return fail(read.error());
  return n;
}

// Inserts the event without any duplicate check. A prompt_submitted event also gets a prompt key,
// the SHA-256 of its normalised text, so later batch imports of the same prompt are skipped.
Result<MemoryEvent> SqliteMemoryStore::record_event(std::string_view tag, std::string_view type,
                                                    std::string_view content,
                                                    const std::optional<std::string>& source,
                                                    const std::optional<json>& metadata) {
  MemoryEvent event = new_event(type, content, source, metadata);
  auto written = db_.write([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "INSERT INTO memory_events(id, container_tag, type, content, prompt_key, source, metadata, "
        "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!s) return fail(s.error());
    s->bind(1, event.id).bind(2, tag).bind(3, type).bind(4, content);
    if (type == "prompt_submitted")
      s->bind(5, sha256_hex(normalize_space(content)));
    else
      s->bind_null(5);
    bind_optional(*s, 6, source);
    bind_metadata(*s, 7, metadata);
    s->bind(8, event.created_at);
    if (auto r = s->run(); !r) return r;
    // seq is known only after the insert, so it is taken from the new row.
    event.seq = db.last_insert_rowid();
    return {};
  });
  if (!written) return fail(written.error());
  return event;
}

// Imports each prompt as a prompt_submitted event unless its normalised text is blank or its key
// already exists in the container. For example, ["write the changelog", "", "write the changelog"]
// yields 1 imported and 2 skipped.
Result<ImportCounts> SqliteMemoryStore::import_prompts(std::string_view tag,
                                                       const std::optional<std::string>& source,
                                                       const std::vector<std::string>& prompts) {
  ImportCounts counts;
  auto written = db_.write([&](Db& db) -> Result<void> {
    // Counts are reset inside the callback, so a repeated run of the callback would not add to
    // earlier totals.
    counts = {};
    auto exists = db.prepare(
        "SELECT 1 FROM memory_events WHERE container_tag = ?1 AND prompt_key = ?2 LIMIT 1");
    if (!exists) return fail(exists.error());
    auto insert = db.prepare(
        "INSERT INTO memory_events(id, container_tag, type, content, prompt_key, source, "
        "metadata, created_at) VALUES(?1, ?2, 'prompt_submitted', ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return fail(insert.error());
    const std::optional<json> metadata = json{{"importedFrom", "batch"}};
    // Every prompt of one batch shares the same created_at.
    const int64_t now = now_ms();
    for (const auto& prompt : prompts) {
      // The key comes from the normalised text, but the stored content is the prompt as given.
      std::string normal = normalize_space(prompt);
      if (normal.empty()) {
        ++counts.skipped;
        continue;
      }
      std::string key = sha256_hex(normal);
      // The lookup runs in the same write as the inserts, so a repeat within one batch finds the
      // copy inserted earlier in the loop.
      exists->reset();
      exists->bind(1, tag).bind(2, key);
      auto found = exists->step();
      if (!found) return fail(found.error());
      if (*found) {
        ++counts.skipped;
        continue;
      }
      insert->reset();
      insert->bind(1, new_id("evt_")).bind(2, tag).bind(3, prompt).bind(4, key);
      bind_optional(*insert, 5, source);
      bind_metadata(*insert, 6, metadata);
      insert->bind(7, now);
      if (auto r = insert->run(); !r) return r;
      ++counts.imported;
    }
    return {};
  });
  if (!written) return fail(written.error());
  return counts;
}

// Returns the container's events newest first, up to limit, with seq filled in from the row.
Result<std::vector<MemoryEvent>> SqliteMemoryStore::events(std::string_view tag, int64_t limit) {
  std::vector<MemoryEvent> out;
  auto read = db_.read([&](Db& db) -> Result<void> {
    auto s = db.prepare(
        "SELECT id, type, content, source, metadata, created_at, seq FROM memory_events "
        "WHERE container_tag = ?1 ORDER BY seq DESC LIMIT ?2");
    if (!s) return fail(s.error());
    s->bind(1, tag).bind(2, limit);
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      MemoryEvent e;
      e.id = s->column_text(0);
      e.type = s->column_text(1);
      e.content = s->column_text(2);
      if (!s->column_is_null(3)) e.source = s->column_text(3);
      e.metadata = metadata_column(*s, 4);
      e.created_at = s->column_int64(5);
      e.seq = s->column_int64(6);
      out.push_back(std::move(e));
    }
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

// Returns wall-clock milliseconds since the Unix epoch.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Appends a fresh version-4 UUID to the prefix.
std::string new_id(std::string_view prefix) { return std::string(prefix) + new_uuid_v4(); }

// Gives the document its id and timestamp before anything is written, plus exactly one "mem_" fact
// id, which save_document relies on.
MemoryDocument new_document(std::string_view tag, std::string_view content,
                            const std::optional<json>& metadata,
                            const std::optional<std::string>& task_type) {
  MemoryDocument doc;
  doc.id = new_id("doc_");
  doc.container_tag = std::string(tag);
  doc.content = std::string(content);
  doc.metadata = metadata;
  doc.task_type = task_type;
  doc.created_at = now_ms();
  doc.fact_ids.push_back(new_id("mem_"));
  return doc;
}

// Leaves seq unset. record_event fills it in after the insert.
MemoryEvent new_event(std::string_view type, std::string_view content,
                      const std::optional<std::string>& source,
                      const std::optional<json>& metadata) {
  MemoryEvent event;
  event.id = new_id("evt_");
  event.type = std::string(type);
  event.content = std::string(content);
  event.source = source;
  event.metadata = metadata;
  event.created_at = now_ms();
  return event;
}

}  // namespace korvo::backend
