// Implementation notes: a blob is one row of `blobs`; its text is indexed in
// `blob_fts` as snippets of a few dozen lines, each an FTS5 row whose rowid
// is (blob id << kSnippetBits) | snippet number, so a match names its blob
// and lines without a join. The FTS table is contentless: it holds only the
// terms; the text lives once, in `blobs`. Work that needs no lock (hashing,
// term extraction) happens before the single write transaction.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "backend/blob_codec.h"
#include "backend/blob_engine.h"
#include "backend/terms.h"
#include "base/log.h"

namespace korvo::backend {
namespace {

// On disk; changing these needs a new schema version (schema_versions).
// Version 1 indexed the text with FTS5's own tokenizer and full detail and
// kept content as TEXT. Version 2 feeds FTS5 the terms through the
// korvo_terms tokenizer (they are made before the write lock, on every
// core), keeps only which column a term is in (detail=column: ranking reads
// proximity from the text itself) and stores content zstd-compressed when
// that pays. Version 3 keeps the FTS table in a file of its own (see
// terms_file), written by the index thread in transactions of many uploads
// each, which FTS5 turns into few large segments instead of one small
// segment per upload that it merges again and again; `blob_fts_progress`
// there names the highest blob id indexed. It also gives FTS5 each term once
// per snippet (see keep_distinct_terms). A version-1 or -2 database keeps
// its FTS table beside the blobs, written with each upload, and the terms it
// was built with, so that its rows stay comparable; new content is
// compressed in any (readers go by the value's type). Version 4 keeps, in
// the same separate file, posting lists of its own instead of FTS5 (see
// postings.h): each upload's lists are built on its request thread, term
// stems as FTS5's porter tokenizer makes them, and the index thread writes
// many uploads' lists as one segment; `posting_progress` there names the
// highest blob id indexed and counts the snippets. Version 5 packs the
// lists of a segment's consecutive terms into rows of a few kilobytes (see
// postings::SqliteLayout) instead of a row per term; a version-4 data
// directory keeps a row per term.
constexpr int kSchemaVersion = 5;
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT "
    "NULL)";
constexpr const char* kBlobTable = R"sql(
CREATE TABLE IF NOT EXISTS blobs(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  path TEXT NOT NULL,
  content TEXT NOT NULL,
  line_count INTEGER NOT NULL,
  snippet_lines INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS blobs_by_path ON blobs(path);
)sql";
constexpr const char* kFtsTable = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS blob_fts USING fts5(
  body, path, content='', detail=column,
  tokenize="porter korvo_terms"
);
)sql";

constexpr const char* kTermsTables = R"sql(
CREATE TABLE IF NOT EXISTS blob_fts_progress(indexed_id INTEGER NOT NULL);
INSERT INTO blob_fts_progress SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM blob_fts_progress);
)sql";
// The schema name of the attached terms file on the blob file's connections.
constexpr const char* kTermsSchema = "terms";

// Terms the index thread writes in one transaction, and the most that may
// wait before an upload is held back until the thread catches up. FTS5
// writes a segment whenever its in-memory term table reaches
// kFtsHashBytes: every term of every snippet is looked up in that table,
// and a table much larger than the processor's caches makes each lookup a
// cache miss.
constexpr size_t kIndexChunkBytes = size_t{48} << 20;
constexpr size_t kMaxUnindexedBytes = 3 * kIndexChunkBytes;
// Version 4: the encoded lists waiting for a segment are about a quarter
// of the terms they stand for, so a segment gathers more uploads; each
// segment written is one more row per term to merge later.
constexpr size_t kPostingChunkBytes = 2 * kIndexChunkBytes;
constexpr int64_t kFtsHashBytes = int64_t{8} << 20;
// Uploads that stop for this long have their terms indexed without waiting
// for a full chunk.
constexpr auto kIndexQuiet = std::chrono::milliseconds(150);
// Version 4: segments beyond this many are merged, kMergeRun neighbours
// with the fewest bytes at a time, so that reading a term's list stays a
// few lookups.
constexpr size_t kMaxSegments = 12;
constexpr size_t kMergeRun = 6;
// Blobs whose lists recovery builds together at start.
constexpr size_t kRecoveryBlobs = 256;

// Each term of a space-separated list once (in sorted order). With
// detail=column the index records only whether a term is in a row's column,
// so a repeat adds nothing to it but costs the writer a hash lookup; the one
// thing repeats change is the row length that bm25 normalises by, which then
// counts distinct terms.
void keep_distinct_terms(std::string& terms) {
  std::vector<std::string_view> words;
  std::string_view rest = terms;
  while (!rest.empty()) {
    size_t space = rest.find(' ');
    if (space != 0) words.push_back(rest.substr(0, space));
    rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out;
  out.reserve(terms.size());
  for (std::string_view w : words) {
    out += w;
    out += ' ';
  }
  terms = std::move(out);
}

}  // namespace

class SqliteBlobEngine final : public BlobEngine {
 public:
  SqliteBlobEngine(Database& db, BlobNames& names) : db_(&db), names_(names) {}
  // Indexes what is still waiting, then stops the index thread.
  ~SqliteBlobEngine() override;

  static Result<std::unique_ptr<SqliteBlobEngine>> open(Database& db, BlobNames& names);

  bool names_complete() const override { return true; }
  Result<void> resolve(std::span<const BlobStore::Digest>) override { return {}; }
  Result<void> store(std::vector<NewBlob>& fresh) override;
  Result<int64_t> wait_searchable() override;
  Result<void> read(const std::function<Result<void>(BlobView&)>& fn) override;
  bool has_postings() const override { return postings_; }

 private:
  using Digest = BlobStore::Digest;
  struct Group;
  struct Pending;
  // One blob's terms (before version 4), or the blobs of one upload up to
  // `id` (version 4, their lists in `segment_`), waiting for the index thread.
  struct Unindexed {
    int64_t id = 0;
    std::string path_terms;
    std::vector<std::string> snippet_terms;
    int64_t first_id = 0;  // version 4: the upload's first blob
    int64_t snippets = 0;
    size_t bytes = 0;
  };
  // Hashing, term extraction and compression: everything that needs no lock.
  // `distinct`: each term once per snippet (schema version 3 on).
  // `terms`: extract the terms as strings (before version 4).
  static Pending prepare(std::string name, const BlobInput& blob, bool distinct, bool terms);
  // Writes the blobs of every waiting put() in one transaction, or each in
  // its own when that fails, and records their outcomes.
  void write_group(std::vector<Group*>& group);
  Result<void> write_pending(Db& conn, std::span<Group* const> group);
  // Version 3: opens the terms file, attaches it to `db_`'s connections and
  // queues the blobs a stopped run stored but did not index.
  Result<void> open_terms(int64_t fresh_from);
  // The index thread: writes waiting terms in large transactions.
  void index_loop();
  Result<void> write_terms(Db& conn, const std::deque<Unindexed>& items);
  // Version 4: the lists of `items` as one segment, and the progress.
  Result<void> write_postings(Db& conn, const std::deque<Unindexed>& items,
                              const postings::EncodedLists& lists);
  // Version 4: merges segments while there are too many.
  Result<void> merge_postings();
  // Queues the terms of written blobs (the caller holds the group write).
  void queue_terms(std::vector<Group*>& group);

  Database* db_;
  BlobNames& names_;
  bool distinct_terms_ = false;                                   // set by open(), then read only
  bool postings_ = false;                                         // set by open(), then read only
  postings::SqliteLayout layout_ = postings::SqliteLayout::Rows;  // set by open()
  std::unique_ptr<Database> terms_db_;                            // version 3 on; null before

  // Terms waiting for the index thread, in the order of their blob ids.
  std::mutex index_mu_;
  std::condition_variable index_cv_;    // wakes the index thread
  std::condition_variable indexed_cv_;  // wakes waiting searches and uploads
  std::deque<Unindexed> unindexed_;     // guarded by index_mu_
  // Version 4: the lists of the uploads in `unindexed_`, gathered as they
  // are stored (on the thread that stored them), so that the index thread
  // only sorts and writes them; guarded by index_mu_.
  postings::SegmentBuilder segment_;
  size_t unindexed_bytes_ = 0;        // guarded by index_mu_
  int64_t stored_id_ = 0;             // highest blob id written; guarded by index_mu_
  int64_t indexed_id_ = 0;            // every blob up to it is searchable; guarded
  bool flush_wanted_ = false;         // a search waits; guarded by index_mu_
  bool stopping_ = false;             // guarded by index_mu_
  std::optional<Error> index_error_;  // the last failed index write; guarded
  std::chrono::steady_clock::time_point last_queued_;  // guarded by index_mu_
  std::thread indexer_;
  // Group commit: a put() queues its prepared blobs; whichever caller finds
  // no write running takes the whole queue into one transaction.
  GroupCommit<Group> commits_;
};

// One blob waiting to be written, with its terms already extracted.
struct SqliteBlobEngine::Pending {
  std::string name;
  int64_t id = 0;  // once written; 0 when another request stored it first
  const BlobInput* blob = nullptr;
  int64_t line_count = 0;
  int64_t snippet_lines = 0;
  std::string path_terms;
  std::vector<std::string> snippet_terms;
  int64_t snippets = 0;  // version 4, where the terms go straight to the lists
  std::string stored;    // content as written: compressed or not
  bool compressed = false;
};

namespace {

// The search terms of a blob: its path's, and each snippet's.
void make_terms(std::string_view path, std::string_view content, int64_t snippet_lines,
                bool distinct, std::string& path_terms, std::vector<std::string>& snippet_terms) {
  append_terms(parse_chunk_path(path).file_path, path_terms);
  std::string_view rest = content;
  std::string current;
  int64_t in_snippet = 0;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    append_terms(line, current);
    if (++in_snippet == snippet_lines) {
      snippet_terms.push_back(std::move(current));
      current.clear();
      in_snippet = 0;
    }
  }
  if (in_snippet > 0) snippet_terms.push_back(std::move(current));
  if (distinct) {
    for (auto& terms : snippet_terms) keep_distinct_terms(terms);
  }
}

}  // namespace

SqliteBlobEngine::Pending SqliteBlobEngine::prepare(std::string name, const BlobInput& blob,
                                                    bool distinct, bool terms) {
  SqliteBlobEngine::Pending p;
  p.name = std::move(name);
  p.blob = &blob;
  p.line_count = count_lines(blob.content);
  p.snippet_lines = snippet_lines_for(p.line_count);
  if (terms) {
    make_terms(blob.path, blob.content, p.snippet_lines, distinct, p.path_terms, p.snippet_terms);
  }
  p.stored = encode_content(blob.content, p.compressed);
  return p;
}

// The prepared blobs of one put() and, once written, their outcome.
struct SqliteBlobEngine::Group {
  std::vector<Pending> pending;
  // Version 4: posting lists of the pending blobs' snippets, by local id
  // (index into `pending` << kSnippetBits | snippet), until they are written.
  std::vector<postings::List> lists;
  int64_t snippets = 0;
  std::vector<std::pair<Digest, int64_t>> added;
  Result<void> result;
  bool done = false;  // see GroupCommit
};

std::filesystem::path BlobStore::terms_file(const std::filesystem::path& blob_file) {
  return blob_file.parent_path() /
         (blob_file.stem().string() + ".terms" + blob_file.extension().string());
}

Result<std::unique_ptr<SqliteBlobEngine>> SqliteBlobEngine::open(Database& db, BlobNames& names) {
  std::unique_ptr<SqliteBlobEngine> store(new SqliteBlobEngine(db, names));
  int64_t schema_version = 0;
  auto created = db.write([&schema_version](Db& conn) -> Result<void> {
    if (auto r = conn.exec(kVersionTable); !r) return r;
    auto version = conn.prepare("SELECT version FROM schema_versions WHERE component = 'blobs'");
    if (!version) return fail(version.error());
    auto row = version->step();
    if (!row) return fail(row.error());
    int64_t v = *row ? version->column_int64(0) : 0;
    version = Stmt();
    auto exists = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'blob_fts'");
    if (!exists) return fail(exists.error());
    auto erow = exists->step();
    if (!erow) return fail(erow.error());
    bool fresh = v == 0 && *erow && exists->column_int64(0) == 0;
    exists = Stmt();
    if (v > kSchemaVersion) {
      return fail("the database has blob schema version " + std::to_string(v) +
                  ", newer than this korvo-backend knows (" + std::to_string(kSchemaVersion) +
                  "); use a newer korvo-backend or another --data-dir");
    }
    if (auto r = conn.exec(kBlobTable); !r) return r;
    schema_version = v == 0 ? 1 : v;
    if (fresh) {
      schema_version = kSchemaVersion;
      return conn.exec("INSERT OR REPLACE INTO schema_versions VALUES('blobs', " +
                       std::to_string(kSchemaVersion) + ")");
    }
    if (v == 0) {
      korvo::log::logger("korvo_backend::blobs")
          ->info(
              "blob schema version 1 (full-detail index) kept; new data directories use "
              "version {}",
              kSchemaVersion);
    }
    return {};
  });
  if (!created) return fail(created.error().wrap("creating the blob tables"));
  store->distinct_terms_ = schema_version == 3;
  store->postings_ = schema_version >= 4;
  store->layout_ =
      schema_version >= 5 ? postings::SqliteLayout::Packs : postings::SqliteLayout::Rows;
  auto loaded = db.read([&](Db& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT id, name FROM blobs");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      int64_t id = stmt->column_int64(0);
      auto digest = BlobStore::parse_name(stmt->column_text_view(1));
      if (digest) names.add(*digest, id);
    }
    return {};
  });
  if (!loaded) return fail(loaded.error().wrap("loading blob names"));
  if (schema_version >= 3) {
    if (auto r = store->open_terms(names.max_id); !r) {
      return fail(r.error().wrap("opening " + BlobStore::terms_file(db.file()).string()));
    }
  }
  korvo::log::logger("korvo_backend::blobs")->info("{} blobs in the store", names.ids.size());
  return store;
}

Result<void> SqliteBlobEngine::open_terms(int64_t max_id) {
  // As private as the blob file beside it.
  const auto file = BlobStore::terms_file(db_->file());
  if (auto r = make_database_private(file); !r) return r;
  auto terms_db = Database::open(file, db_->connection_init());
  if (!terms_db) return fail(terms_db.error());
  terms_db_ = std::move(*terms_db);
  int64_t indexed = 0;
  auto created = terms_db_->write([&](Db& conn) -> Result<void> {
    if (postings_) {
      if (auto r = postings::SqliteSegments::create_tables(conn, layout_); !r) return r;
      postings::SqliteSegments segments(conn, layout_);
      auto progress = segments.progress();
      if (!progress) return fail(progress.error());
      indexed = progress->indexed_id;
      return {};
    }
    if (auto r = conn.exec(kFtsTable); !r) return r;
    if (auto r = conn.exec(kTermsTables); !r) return r;
    auto hash = conn.prepare("INSERT INTO blob_fts(blob_fts, rank) VALUES('hashsize', ?1)");
    if (!hash) return fail(hash.error());
    if (auto r = hash->bind(1, kFtsHashBytes).run(); !r) return r;
    auto progress = conn.prepare("SELECT indexed_id FROM blob_fts_progress");
    if (!progress) return fail(progress.error());
    auto row = progress->step();
    if (!row) return fail(row.error());
    if (*row) indexed = progress->column_int64(0);
    return {};
  });
  if (!created) return fail(created.error());
  if (auto r = db_->attach(BlobStore::terms_file(db_->file()), kTermsSchema); !r) return r;

  // Blobs stored by a run that stopped before indexing them.
  std::deque<Unindexed> behind;
  postings::SegmentBuilder segment;
  size_t behind_bytes = 0;
  if (indexed < max_id) {
    postings::Builder builder;
    Unindexed batch;
    size_t blobs_in_batch = 0;
    auto flush = [&]() -> Result<void> {
      if (batch.id == 0) return {};
      auto lists = builder.take_stemmed();
      if (!lists) return fail(lists.error());
      const size_t before = segment.bytes();
      if (auto r = segment.add(*lists); !r) return r;
      batch.bytes = segment.bytes() - before;
      behind_bytes += batch.bytes;
      behind.push_back(std::move(batch));
      batch = Unindexed();
      return {};
    };
    auto read = db_->read([&](Db& conn) -> Result<void> {
      auto stmt = conn.prepare(
          "SELECT id, path, content, typeof(content) = 'blob', snippet_lines FROM blobs "
          "WHERE id > ?1 ORDER BY id");
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, indexed);
      for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        auto text = decode_content(stmt->column_text_view(2), stmt->column_int64(3) != 0);
        if (!text) return fail(text.error().wrap("blob " + std::to_string(stmt->column_int64(0))));
        Unindexed u;
        u.id = stmt->column_int64(0);
        if (postings_) {
          // Several blobs' lists together, as an upload would bring them.
          if (batch.id == 0) batch.first_id = u.id;
          batch.id = u.id;
          batch.snippets += add_snippets(builder, static_cast<uint64_t>(u.id) << kSnippetBits,
                                         stmt->column_text_view(1), *text, stmt->column_int64(4));
          if (builder.bytes() >= (size_t{8} << 20) || ++blobs_in_batch == kRecoveryBlobs) {
            blobs_in_batch = 0;
            if (auto r = flush(); !r) return r;
          }
          continue;
        }
        make_terms(stmt->column_text_view(1), *text, stmt->column_int64(4), distinct_terms_,
                   u.path_terms, u.snippet_terms);
        u.bytes = u.path_terms.size();
        for (const auto& t : u.snippet_terms) u.bytes += t.size();
        behind_bytes += u.bytes;
        behind.push_back(std::move(u));
      }
    });
    if (read && postings_) read = flush();
    if (!read) return fail(read.error().wrap("reading the blobs not yet indexed"));
    korvo::log::logger("korvo_backend::blobs")
        ->info("{} blobs stored but not yet indexed; indexing them", behind.size());
  }
  {
    std::lock_guard lock(index_mu_);
    stored_id_ = max_id;
    indexed_id_ = behind.empty() ? max_id : indexed;
    unindexed_ = std::move(behind);
    segment_ = std::move(segment);
    unindexed_bytes_ = behind_bytes;
    flush_wanted_ = !unindexed_.empty();
    last_queued_ = std::chrono::steady_clock::now();
  }
  indexer_ = std::thread([this] { index_loop(); });
  return {};
}

SqliteBlobEngine::~SqliteBlobEngine() {
  {
    std::lock_guard lock(index_mu_);
    stopping_ = true;
  }
  index_cv_.notify_all();
  indexed_cv_.notify_all();
  if (indexer_.joinable()) indexer_.join();
}

void SqliteBlobEngine::index_loop() {
  auto log = korvo::log::logger("korvo_backend::blobs");
  std::unique_lock lock(index_mu_);
  for (;;) {
    index_cv_.wait(lock, [&] { return stopping_ || !unindexed_.empty(); });
    if (unindexed_.empty()) return;  // stopping, nothing left
    // A chunk, unless a search waits, the service stops or uploads pause.
    const size_t chunk = postings_ ? kPostingChunkBytes : kIndexChunkBytes;
    while (!stopping_ && !flush_wanted_ && unindexed_bytes_ < chunk &&
           std::chrono::steady_clock::now() - last_queued_ < kIndexQuiet) {
      index_cv_.wait_for(lock, kIndexQuiet);
    }
    std::deque<Unindexed> items = std::move(unindexed_);
    unindexed_.clear();
    postings::SegmentBuilder segment = std::exchange(segment_, postings::SegmentBuilder());
    size_t bytes = std::exchange(unindexed_bytes_, 0);
    flush_wanted_ = false;
    lock.unlock();
    indexed_cv_.notify_all();  // uploads held back may go on

    auto start = std::chrono::steady_clock::now();
    // The gathered segment's table goes as soon as its lists are sorted out
    // of it, before they are written, while the next segment fills up.
    const postings::EncodedLists lists =
        std::exchange(segment, postings::SegmentBuilder()).take_sorted();
    auto written = terms_db_->write([&](Db& conn) {
      return postings_ ? write_postings(conn, items, lists) : write_terms(conn, items);
    });
    log->debug("indexed {} blobs ({:.1f} MB of terms) in {:.1f} ms", items.size(), bytes / 1e6,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count());
    if (written && postings_) {
      // Searchable once written; merging can follow outside the lock, and
      // a failed merge leaves the segments as they were.
      {
        std::lock_guard relock(index_mu_);
        indexed_id_ = std::max(indexed_id_, items.back().id);
        index_error_.reset();
      }
      indexed_cv_.notify_all();
      if (auto merged = merge_postings(); !merged) {
        log->warn("merging posting segments failed: {}", merged.error().message());
      }
    }
    lock.lock();
    if (written) {
      indexed_id_ = std::max(indexed_id_, items.back().id);
      index_error_.reset();
    } else {
      log->error("indexing {} blobs failed: {}", items.size(), written.error().message());
      index_error_ = written.error();
      if (stopping_) return;  // indexed again at the next start
      // Tried again with what came meanwhile, after a pause.
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        unindexed_bytes_ += it->bytes;
        unindexed_.push_front(std::move(*it));
      }
      if (!lists.empty()) {
        // The lists that came meanwhile have later ids: they follow these.
        postings::SegmentBuilder again;
        auto joined = again.add(lists);
        if (joined) joined = again.add(segment_.take_sorted());
        if (!joined) {
          log->error("gathering the lists to index again failed: {}", joined.error().message());
        }
        segment_ = std::move(again);
      }
      index_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
    }
    indexed_cv_.notify_all();
  }
}

Result<void> SqliteBlobEngine::write_terms(Db& conn, const std::deque<Unindexed>& items) {
  auto insert = conn.prepare("INSERT INTO blob_fts(rowid, body, path) VALUES(?1, ?2, ?3)");
  if (!insert) return fail(insert.error());
  for (const auto& u : items) {
    for (size_t s = 0; s < u.snippet_terms.size(); ++s) {
      insert->reset();
      insert->bind(1, (u.id << kSnippetBits) | static_cast<int64_t>(s))
          .bind(2, u.snippet_terms[s])
          .bind(3, u.path_terms);
      if (auto r = insert->run(); !r) return fail(r.error());
    }
  }
  auto progress = conn.prepare("UPDATE blob_fts_progress SET indexed_id = ?1");
  if (!progress) return fail(progress.error());
  return progress->bind(1, items.back().id).run();
}

Result<void> SqliteBlobEngine::write_postings(Db& conn, const std::deque<Unindexed>& items,
                                              const postings::EncodedLists& lists) {
  postings::SqliteSegments store(conn, layout_);
  int64_t first = 0, snippets = 0;
  for (const auto& u : items) {
    if (first == 0) first = u.first_id;
    snippets += u.snippets;
  }
  auto progress = store.progress();
  if (!progress) return fail(progress.error());
  if (!lists.empty()) {
    const uint64_t last = (static_cast<uint64_t>(items.back().id) << kSnippetBits) |
                          ((uint64_t{1} << kSnippetBits) - 1);
    auto written =
        postings::write_segment(store, lists, static_cast<uint64_t>(first) << kSnippetBits, last);
    if (!written) return fail(written.error());
  }
  return store.set_progress({items.back().id, progress->snippets + snippets});
}

Result<void> SqliteBlobEngine::merge_postings() {
  auto log = korvo::log::logger("korvo_backend::blobs");
  for (;;) {
    bool merged = false;
    auto start = std::chrono::steady_clock::now();
    size_t count = 0;
    auto r = terms_db_->write([&](Db& conn) -> Result<void> {
      postings::SqliteSegments store(conn, layout_);
      auto segments = store.segments();
      if (!segments) return fail(segments.error());
      auto choice = postings::choose_merge(*segments, kMaxSegments, kMergeRun);
      if (!choice) return {};
      merged = true;
      count = choice->second - choice->first;
      return postings::merge_segments(store, std::span(*segments).subspan(choice->first, count));
    });
    if (!r) return r;
    if (!merged) return {};
    log->debug("merged {} posting segments in {:.1f} ms", count,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                   .count());
  }
}

void SqliteBlobEngine::queue_terms(std::vector<Group*>& group) {
  std::unique_lock lock(index_mu_);
  for (Group* g : group) {
    if (!g->result) continue;
    if (postings_) {
      // Local ids become the snippets' row ids; a blob another request
      // stored first has its lists there already. Blobs are stored in
      // the order of `pending`, so the ids stay increasing.
      Unindexed u;
      const size_t before = segment_.bytes();
      for (auto& [term, ids] : g->lists) {
        size_t kept = 0;
        for (uint64_t local : ids) {
          int64_t id = g->pending[local >> kSnippetBits].id;
          if (id == 0) continue;
          ids[kept++] = (static_cast<uint64_t>(id) << kSnippetBits) |
                        (local & ((uint64_t{1} << kSnippetBits) - 1));
        }
        ids.resize(kept);
      }
      if (auto r = segment_.add(g->lists); !r) {
        korvo::log::logger("korvo_backend::blobs")
            ->error("gathering the lists of stored blobs failed: {}", r.error().message());
      }
      g->lists.clear();
      for (const auto& p : g->pending) {
        if (p.id == 0) continue;
        if (u.first_id == 0) u.first_id = p.id;
        u.id = p.id;
        u.snippets += p.snippets;
      }
      if (u.id == 0) continue;
      u.bytes = segment_.bytes() - before;
      unindexed_bytes_ += u.bytes;
      stored_id_ = std::max(stored_id_, u.id);
      unindexed_.push_back(std::move(u));
      continue;
    }
    for (auto& p : g->pending) {
      if (p.id == 0) continue;
      Unindexed u;
      u.id = p.id;
      u.path_terms = std::move(p.path_terms);
      u.snippet_terms = std::move(p.snippet_terms);
      u.bytes = u.path_terms.size();
      for (const auto& t : u.snippet_terms) u.bytes += t.size();
      unindexed_bytes_ += u.bytes;
      stored_id_ = std::max(stored_id_, u.id);
      unindexed_.push_back(std::move(u));
    }
  }
  last_queued_ = std::chrono::steady_clock::now();
  if (unindexed_bytes_ >= (postings_ ? kPostingChunkBytes : kIndexChunkBytes)) {
    index_cv_.notify_all();
  }
}

Result<int64_t> SqliteBlobEngine::wait_searchable() {
  if (!terms_db_) {
    std::shared_lock lock(names_.mu);
    return names_.max_id;
  }
  std::unique_lock lock(index_mu_);
  int64_t target = stored_id_;
  if (indexed_id_ >= target) return indexed_id_;
  flush_wanted_ = true;
  index_cv_.notify_all();
  indexed_cv_.wait(lock, [&] { return indexed_id_ >= target || stopping_ || index_error_; });
  if (indexed_id_ >= target) return indexed_id_;
  if (index_error_) return fail(index_error_->wrap("indexing the stored blobs"));
  return fail("the service is stopping");
}

Result<void> SqliteBlobEngine::store(std::vector<NewBlob>& fresh) {
  Group mine;
  for (auto& n : fresh) {
    mine.pending.push_back(prepare(std::move(n.name), *n.blob, distinct_terms_, !postings_));
  }
  if (postings_) {
    // The upload's lists, built here on the request's thread.
    postings::Builder builder;
    size_t text_bytes = 0;
    for (const auto& p : mine.pending) text_bytes += p.blob->content.size();
    builder.reserve(text_bytes);
    for (size_t i = 0; i < mine.pending.size(); ++i) {
      auto& p = mine.pending[i];
      p.snippets = add_snippets(builder, static_cast<uint64_t>(i) << kSnippetBits, p.blob->path,
                                p.blob->content, p.snippet_lines);
    }
    auto lists = builder.take_stemmed();
    if (!lists) return fail(lists.error().wrap("indexing blobs"));
    mine.lists = std::move(*lists);
  }

  commits_.submit(mine, [&](std::vector<Group*>& group) { write_group(group); });
  if (!mine.result) return fail(mine.result.error().wrap("storing blobs"));
  if (terms_db_) {
    // Stored: the answer may go. Held back only while the index thread is
    // far behind, so that waiting terms cannot fill the memory.
    std::unique_lock index_lock(index_mu_);
    indexed_cv_.wait(index_lock, [&] {
      return unindexed_bytes_ <= kMaxUnindexedBytes || stopping_ || index_error_;
    });
  }
  return {};
}
void SqliteBlobEngine::write_group(std::vector<Group*>& group) {
  auto start = std::chrono::steady_clock::now();
  timespec cpu0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  auto written = db_->write([&](Db& conn) { return write_pending(conn, group); });
  if (auto log = korvo::log::logger("korvo_backend::blobs");
      log->should_log(spdlog::level::debug)) {
    size_t blobs = 0;
    for (const Group* g : group) blobs += g->pending.size();
    timespec cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    log->debug(
        "wrote {} blobs of {} uploads in one transaction, {:.1f} ms ({:.1f} ms CPU)", blobs,
        group.size(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6);
  }
  if (!written && group.size() > 1) {
    // One batch's fault must not fail the others: each alone, as it came.
    for (Group* g : group) {
      g->result = db_->write([&](Db& conn) { return write_pending(conn, std::span(&g, 1)); });
    }
  } else {
    for (Group* g : group) g->result = written;
  }
  if (terms_db_) queue_terms(group);
  std::unique_lock lock(names_.mu);
  for (Group* g : group) {
    if (!g->result) continue;
    for (const auto& [digest, id] : g->added) names_.add(digest, id);
  }
}

Result<void> SqliteBlobEngine::write_pending(Db& conn, std::span<Group* const> group) {
  auto insert = conn.prepare(
      "INSERT INTO blobs(name, path, content, line_count, snippet_lines) "
      "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(name) DO NOTHING");
  if (!insert) return fail(insert.error());
  // Before version 3 the terms go in with the blobs, in the same file.
  Stmt insert_fts;
  if (!terms_db_) {
    auto prepared = conn.prepare("INSERT INTO blob_fts(rowid, body, path) VALUES(?1, ?2, ?3)");
    if (!prepared) return fail(prepared.error());
    insert_fts = std::move(*prepared);
  }
  for (Group* g : group) {
    g->added.clear();
    for (auto& p : g->pending) {
      p.id = 0;
      insert->reset();
      insert->bind_view(1, p.name)
          .bind_view(2, p.blob->path)
          .bind(4, p.line_count)
          .bind(5, p.snippet_lines);
      if (p.compressed) {
        insert->bind_blob_view(3, p.stored);
      } else {
        insert->bind_view(3, p.stored);
      }
      if (auto r = insert->run(); !r) return fail(r.error());
      if (conn.changes() == 0) continue;  // stored meanwhile by another request
      int64_t id = conn.last_insert_rowid();
      p.id = id;
      for (size_t s = 0; !terms_db_ && s < p.snippet_terms.size(); ++s) {
        insert_fts.reset();
        insert_fts.bind(1, (id << kSnippetBits) | static_cast<int64_t>(s))
            .bind(2, p.snippet_terms[s])
            .bind(3, p.path_terms);
        if (auto r = insert_fts.run(); !r) return fail(r.error());
      }
      g->added.emplace_back(*BlobStore::parse_name(p.name), id);
    }
  }
  return {};
}

namespace {

// A read of a SQLite store: the blob file's connection, which also sees the
// terms file.
class SqliteView final : public BlobView {
 public:
  SqliteView(Db& db, int64_t blobs, bool postings, postings::SqliteLayout layout)
      : db_(db), blobs_(blobs) {
    if (postings) segments_.emplace(db, layout);
  }
  Db* sqlite() override { return &db_; }
  postings::SegmentStore& segments() override { return *segments_; }
  Result<int64_t> blob_count() override { return blobs_; }

  Result<void> read_blobs(std::span<const int64_t> ids,
                          const std::function<Result<void>(BlobRecord&&)>& row) override {
    auto stmt = db_.prepare(
        "SELECT name, path, content, line_count, snippet_lines, typeof(content) = 'blob' "
        "FROM blobs WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    for (int64_t id : ids) {
      stmt->reset();
      stmt->bind(1, id);
      auto found = stmt->step();
      if (!found) return fail(found.error());
      if (!*found) continue;  // listed in memory, not yet committed
      auto content = decode_content(stmt->column_text_view(2), stmt->column_int64(5) != 0);
      if (!content) return fail(content.error().wrap("reading blob " + stmt->column_text(0)));
      if (auto r = row({id, stmt->column_text(0), stmt->column_text(1), std::move(*content),
                        stmt->column_int64(3), stmt->column_int64(4)});
          !r)
        return r;
    }
    return {};
  }

  Result<std::vector<std::pair<int64_t, int64_t>>> blobs_at(std::string_view path) override {
    auto stmt = db_.prepare("SELECT id, line_count FROM blobs WHERE path = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, path);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      out.emplace_back(stmt->column_int64(0), stmt->column_int64(1));
    }
  }

 private:
  Db& db_;
  int64_t blobs_;
  std::optional<postings::SqliteSegments> segments_;
};

}  // namespace

Result<void> SqliteBlobEngine::read(const std::function<Result<void>(BlobView&)>& fn) {
  int64_t blobs = 0;
  {
    std::shared_lock lock(names_.mu);
    blobs = static_cast<int64_t>(names_.ids.size());
  }
  return db_->read([&](Db& conn) {
    SqliteView view(conn, blobs, postings_, layout_);
    return fn(view);
  });
}

Result<std::vector<std::string>> current_blob_names(Database& db) {
  std::vector<std::string> names;
  auto r = db.read([&](Db& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT name, path FROM blobs ORDER BY id DESC");
    if (!stmt) return fail(stmt.error());
    std::map<std::string, int64_t, std::less<>> chunk_count;  // by file path
    std::set<std::pair<std::string, int64_t>, std::less<>> seen;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      ChunkPath chunk = parse_chunk_path(stmt->column_text_view(1));
      std::string file(chunk.file_path);
      auto [count, first] = chunk_count.emplace(file, chunk.chunk_count);
      if (!first && count->second != chunk.chunk_count) continue;
      if (!seen.emplace(std::move(file), chunk.chunk).second) continue;
      names.push_back(stmt->column_text(0));
    }
  });
  if (!r) return fail(r.error());
  return names;
}

Result<std::unique_ptr<BlobEngine>> open_sqlite_engine(Database& db, BlobNames& names) {
  auto engine = SqliteBlobEngine::open(db, names);
  if (!engine) return fail(engine.error());
  return std::unique_ptr<BlobEngine>(std::move(*engine));
}

}  // namespace korvo::backend
