/*
 * Tests the blob store end to end: content naming and chunk-path parsing, storage on SQLite and
 * Postgres, the schema versions an older data directory may carry, and the term index that makes
 * stored snippets searchable. The Store fixture owns a temporary directory whose blob file is
 * db.sqlite3, and it reopens a Database and then a BlobStore on it; EveryEngine runs the cases
 * that do not depend on an engine against both backends. A put that succeeds does not yet mean its
 * terms are written, so most index checks call wait_searchable first. Older schemas are built by
 * hand, mostly through make_old_schema, so upgrades and per-version term counting can be compared
 * with a new directory.
 */
#include "backend/blob_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "backend/blob_codec.h"
#include "backend/pg_test_support.h"
#include "backend/postings.h"
#include "backend/retrieval.h"
#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using testing::TempDir;

// Creates the tables of a data directory of blob schema `version` 2, 3 or
// 4, as those versions did, before the store opens it (the terms file of
// 3 and 4 is made at the first open).
void make_old_schema(const std::filesystem::path& file, int version) {
  // The file is opened with the same retrieval functions the store's own opens register, since the
  // version-2 FTS5 table below names the korvo_terms tokenizer.
  auto d = Database::open(file, register_retrieval_functions);
  // A fatal assertion in a void helper returns only from the helper, so a caller such as Store's
  // constructor still goes on to reopen.
  ASSERT_TRUE(d) << d.error().message();
  auto r = (*d)->write([&](Db& c) -> Result<void> {
    if (auto e = c.exec(R"sql(
      CREATE TABLE schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT NULL);
      CREATE TABLE blobs(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, path TEXT NOT NULL,
        content TEXT NOT NULL, line_count INTEGER NOT NULL, snippet_lines INTEGER NOT NULL);
      CREATE INDEX blobs_by_path ON blobs(path);)sql");
        !e) {
      return e;
    }
    // Only version 2 keeps its FTS5 table in the blob file itself; versions 3 and 4 keep their
    // term index in the separate terms file.
    if (version == 2) {
      if (auto e = c.exec(R"sql(
        CREATE VIRTUAL TABLE blob_fts USING fts5(body, path, content='', detail=column,
          tokenize="porter korvo_terms");)sql");
          !e) {
        return e;
      }
    }
    // The version row is what the store reads on open to decide how to treat the directory; the
    // number comes from an int, so no quoting is needed.
    return c.exec("INSERT INTO schema_versions VALUES('blobs', " + std::to_string(version) + ")");
  });
  ASSERT_TRUE(r) << r.error().message();
}

// One SQLite data directory: dir owns the temporary directory, db the database on dir/db.sqlite3,
// and blobs the store opened on db.
struct Store {
  TempDir dir;
  std::unique_ptr<Database> db;
  std::unique_ptr<BlobStore> blobs;

  // A new data directory, or one of an older blob schema (2, 3 or 4).
  explicit Store(int old_version = 0) {
    // An old_version of 0 prepares nothing, so the store creates its current schema on the first
    // open.
    if (old_version) make_old_schema(dir.path() / "db.sqlite3", old_version);
    reopen();
  }
  // A new data directory, not opened until reopen().
  static constexpr struct Unopened {
  } kUnopened{};
  // EveryEngine holds its Store this way, so a Postgres run never opens a SQLite file.
  explicit Store(Unopened) {}
  // Acts as a restart: blobs is released before db because the store was opened on *db, and the
  // same path is reused, so everything must come back from disk.
  void reopen() {
    blobs.reset();
    db.reset();
    auto d = Database::open(dir.path() / "db.sqlite3", register_retrieval_functions);
    ASSERT_TRUE(d) << d.error().message();
    db = std::move(*d);
    auto b = BlobStore::open(*db);
    ASSERT_TRUE(b) << b.error().message();
    blobs = std::move(*b);
  }
  // Snippets in the index: FTS5 rows, or the count posting_progress keeps.
  int64_t snippets() {
    // Without posting lists the index is FTS5, whose docsize table has one row per indexed
    // snippet. The value stays -1 only if the read fails, and that failure also fails the test.
    if (!blobs->has_postings()) return count("blob_fts_docsize");
    int64_t n = -1;
    auto r = blobs->read([&](BlobView& view) -> Result<void> {
      auto progress = view.segments().progress();
      if (!progress) return fail(progress.error());
      n = progress->snippets;
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return n;
  }
  // Returns the row count of a table in the blob file, or -1 with a test failure. The name is
  // pasted into the SQL, so callers pass fixed table names.
  int64_t count(const char* table) {
    int64_t n = -1;
    auto r = db->read([&](Db& conn) -> Result<void> {
      auto stmt = conn.prepare(std::string("SELECT count(*) FROM ") + table);
      if (!stmt) return fail(stmt.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      n = stmt->column_int64(0);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return n;
  }
};

// The expected value is the SHA-256 hex digest of the joined bytes. Different paths with the same
// content therefore get different names, and moving bytes across the path/content boundary keeps
// the name.
TEST(BlobName, IsSha256OfPathThenContent) {
  // sha256("a.txtabc")
  EXPECT_EQ(blob_name("a.txt", "abc"),
            "1bf53d5253559816cc482e46ab45e8d2f073a442ed30188dbd7542cd562f0891");
  EXPECT_NE(blob_name("a.txt", "abc"), blob_name("b.txt", "abc"));
  // No separator and no length prefix: only the concatenated bytes count.
  EXPECT_EQ(blob_name("a.txta", "bc"), blob_name("a.txt", "abc"));
}

// A trailing #chunkKofN is split off only when both numbers are present, nothing follows N, and 1
// <= K <= N. Otherwise the whole string stays the file path, with chunk and chunk_count 0. The
// third case shows that only the last marker counts: src/a#chunk1.go keeps its inner #chunk1.
TEST(ChunkPath, ParsesOnlyWellFormedSuffixes) {
  struct Case {
    const char* path;
    const char* file;
    int64_t k, n;
  } cases[] = {
      {"src/a.go", "src/a.go", 0, 0},
      {"src/a.go#chunk2of3", "src/a.go", 2, 3},
      {"src/a#chunk1.go#chunk10of12", "src/a#chunk1.go", 10, 12},
      {"a#chunk4of3", "a#chunk4of3", 0, 0},  // k > n
      {"a#chunk0of3", "a#chunk0of3", 0, 0},
      {"a#chunk1of", "a#chunk1of", 0, 0},
      {"a#chunk1of2x", "a#chunk1of2x", 0, 0},
      {"a#chunkof2", "a#chunkof2", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ChunkPath cp = parse_chunk_path(c.path);
    EXPECT_EQ(cp.file_path, c.file);
    EXPECT_EQ(cp.chunk, c.k);
    EXPECT_EQ(cp.chunk_count, c.n);
  }
}

// A final newline ends the last line instead of starting a new one, and CR LF is one break. Empty
// input has no lines, and two bare newlines are two empty lines.
TEST(CountLines, FollowsTheSplittingRule) {
  struct Case {
    const char* text;
    int64_t lines;
  } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2}, {"\n\n", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_lines(c.text), c.lines);
  }
  // Huge blobs get longer snippets so their numbers fit the row id.
  EXPECT_EQ(snippet_lines_for(10), 30);
  // For a 5,000,000-line blob the snippet count, lines divided by snippet_lines_for and rounded
  // up, must fit in kSnippetBits bits, because a snippet's number sits below the blob id shifted
  // left by kSnippetBits. A 10-line blob keeps 30-line snippets and is a single snippet.
  EXPECT_LE((int64_t{5'000'000} + snippet_lines_for(5'000'000) - 1) / snippet_lines_for(5'000'000),
            (int64_t{1} << kSnippetBits) - 1);
}

// A blob store on either engine, for the cases that do not depend on one.
class EveryEngine : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // On Postgres the fixture opens a migrated pool on the test database. On SQLite pool_ stays
  // null, and reopen and stored_rows use that null to tell the engines apart.
  void SetUp() override {
    if (GetParam() == testing::Engine::kPostgres) {
      KORVO_REQUIRE_POSTGRES();
      auto pool = testing::open_migrated_pool(database_.url());
      ASSERT_TRUE(pool) << pool.error().message();
      pool_ = std::move(*pool);
    }
    reopen();
  }
  // Opens the store again, as a restart does.
  void reopen() {
    // The old store is dropped before its replacement opens. For SQLite the fixture's Store
    // reopens its files and the BlobStore is moved out of it, so sqlite_.db remains the owner of
    // the database the store uses.
    blobs_.reset();
    if (pool_) {
      auto b = BlobStore::open(*pool_);
      ASSERT_TRUE(b) << b.error().message();
      blobs_ = std::move(*b);
      return;
    }
    sqlite_.reopen();
    blobs_ = std::move(sqlite_.blobs);
  }
  // Counts rows straight from the backing table rather than through the store, so it checks what
  // was actually written.
  int64_t stored_rows() {
    if (!pool_) return sqlite_.count("blobs");
    int64_t n = -1;
    auto r = pool_->read([&](PgConn& conn) -> Result<void> {
      auto rows = conn.query("SELECT count(*) FROM blobs");
      if (!rows) return fail(rows.error());
      n = rows->int64(0, 0);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return n;
  }
  BlobStore& blobs() { return *blobs_; }

  // Members are destroyed in reverse order, so blobs_ goes before sqlite_ and pool_, which hold
  // the connections it was opened on.
  testing::TestDatabase database_{GetParam()};
  std::unique_ptr<PgPool> pool_;
  Store sqlite_{Store::kUnopened};
  std::unique_ptr<BlobStore> blobs_;
};

// A duplicate within one batch gets the same name as its first copy and is stored once, so three
// answers give two rows. The later batch repeats a.txt and adds only c.txt, which makes three.
TEST_P(EveryEngine, AnswersInRequestOrderAndStoresEachNameOnce) {
  std::vector<BlobInput> batch = {{"b.txt", "two"}, {"a.txt", "abc"}, {"b.txt", "two"}};
  auto names = blobs().put(batch);
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0], blob_name("b.txt", "two"));
  EXPECT_EQ((*names)[1], blob_name("a.txt", "abc"));
  EXPECT_EQ((*names)[2], (*names)[0]);
  EXPECT_EQ(stored_rows(), 2);

  auto again = blobs().put(std::vector<BlobInput>{{"a.txt", "abc"}, {"c.txt", "new"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], (*names)[1]);
  EXPECT_EQ(stored_rows(), 3);

  // Names survive a restart.
  reopen();
  // After the restart, size counts the stored blobs and find hits only stored names. A well-formed
  // name that was never stored, a non-name string and 64 non-hex characters all miss.
  EXPECT_EQ(blobs().size(), 3u);
  EXPECT_TRUE(blobs().find(blob_name("c.txt", "new")));
  EXPECT_FALSE(blobs().find(blob_name("d.txt", "new")));
  EXPECT_FALSE(blobs().find("not-a-name"));
  EXPECT_FALSE(blobs().find(std::string(64, 'G')));
}

// The path and content are full of quotes and SQL keywords and also hold a NUL, CR LF and a
// four-byte UTF-8 character. Both must come back byte for byte, and the blobs table must still
// have exactly one row.
TEST(BlobStore, KeepsContentVerbatim) {
  Store s;
  // The explicit length keeps the bytes after the embedded NUL, where the plain C-string
  // constructor would stop.
  std::string content =
      std::string("x'); DROP TABLE blobs; --\n\0nul\r\n", 33) + "\xF0\x9F\x98\x80";
  std::string path = "weird/'path\";--.sql";
  auto names = s.blobs->put(std::vector<BlobInput>{{path, content}});
  ASSERT_TRUE(names) << names.error().message();
  std::string stored_path, stored;
  auto r = s.db->read([&](Db& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT path, content FROM blobs WHERE name = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, (*names)[0]);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("no row");
    stored_path = stmt->column_text(0);
    stored = stmt->column_text(1);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(stored_path, path);
  EXPECT_EQ(stored, content);
  EXPECT_EQ(s.count("blobs"), 1);
}

// Short content is stored as SQL text, while long or highly repetitive content is stored as a
// compressed blob. The column's SQL type is what tells decode_content whether to decompress.
TEST(BlobStore, StoresLongContentCompressedAndGivesItBack) {
  Store s;
  std::string long_text;
  for (int i = 0; i < 400; ++i)
    long_text += "static int handler_" + std::to_string(i) + "(void);\n";
  // The cases are one short line, 400 near-identical declarations, and 300 zero bytes.
  struct Case {
    std::string content;
    const char* type;  // SQL type of the stored value
  } cases[] = {{"short text\n", "text"}, {long_text, "blob"}, {std::string(300, '\0'), "blob"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto names = s.blobs->put(std::vector<BlobInput>{{"f.c", c.content}});
    ASSERT_TRUE(names) << names.error().message();
    std::string type, stored;
    auto r = s.db->read([&](Db& conn) -> Result<void> {
      auto stmt = conn.prepare("SELECT typeof(content), content FROM blobs WHERE name = ?1");
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, (*names)[0]);
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return fail("no row");
      type = stmt->column_text(0);
      stored = stmt->column_text(1);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(type, c.type);
    auto back = decode_content(stored, type == "blob");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.content);
    if (type == "blob") {
      // For the compressed cases the stored frame must be under a third of the original size.
      EXPECT_LT(stored.size(), c.content.size() / 3);
    }
  }
  // A damaged frame is an error, not wrong text.
  bool compressed = false;
  // encode_content reports through its bool whether it compressed, and the long text must take
  // that path so the frame below is a real one.
  std::string frame = encode_content(long_text, compressed);
  ASSERT_TRUE(compressed);
  // Half of a valid frame and plain text passed as a frame must both return an error rather than
  // some decoded string.
  EXPECT_FALSE(decode_content(frame.substr(0, frame.size() / 2), true));
  EXPECT_FALSE(decode_content("not a frame at all", true));
}

TEST(BlobStore, SchemaVersions) {
  // A data directory of the first version (FTS5's own tokenizer, full
  // detail, no version row) keeps working, searches included.
  {
    TempDir dir;
    {
      // The first-version layout has no schema_versions table and uses FTS5's built-in tokenizer,
      // so this open registers nothing. The store is then opened the usual way, with the retrieval
      // functions.
      auto d = Database::open(dir.path() / "db.sqlite3");
      ASSERT_TRUE(d);
      auto r = (*d)->write([](Db& c) {
        return c.exec(R"sql(
          CREATE TABLE blobs(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, path TEXT NOT NULL,
            content TEXT NOT NULL, line_count INTEGER NOT NULL, snippet_lines INTEGER NOT NULL);
          CREATE INDEX blobs_by_path ON blobs(path);
          CREATE VIRTUAL TABLE blob_fts USING fts5(body, path, content='',
            tokenize="porter unicode61 remove_diacritics 2 tokenchars '_'");)sql");
      });
      ASSERT_TRUE(r) << r.error().message();
    }
    auto d = Database::open(dir.path() / "db.sqlite3", register_retrieval_functions);
    ASSERT_TRUE(d);
    auto b = BlobStore::open(**d);
    ASSERT_TRUE(b) << b.error().message();
    std::string long_text;
    for (int i = 0; i < 50; ++i) long_text += "int counter_" + std::to_string(i) + ";\n";
    auto names =
        (*b)->put(std::vector<BlobInput>{{"old.c", "int legacy_value;\n"}, {"new.c", long_text}});
    ASSERT_TRUE(names) << names.error().message();
    // There is one query per blob, the old one-line file and the 50-line one written after the
    // upgrade, and each must give at least one hit among these names.
    RetrievalEngine engine(**b);
    for (const char* q : {"legacy value", "counter_42"}) {
      auto hits = engine.search(q, *names, 5);
      ASSERT_TRUE(hits) << hits.error().message();
      ASSERT_FALSE(hits->empty()) << q;
    }
  }
  // A newer version than this build knows is refused with a clear error.
  {
    TempDir dir;
    {
      auto d = Database::open(dir.path() / "db.sqlite3", register_retrieval_functions);
      ASSERT_TRUE(d);
      // The first open of an empty directory writes the current version row, which is then forced
      // to 99, as a newer build would leave it.
      ASSERT_TRUE(BlobStore::open(**d));
      auto r = (*d)->write([](Db& c) {
        return c.exec("UPDATE schema_versions SET version = 99 WHERE component = 'blobs'");
      });
      ASSERT_TRUE(r) << r.error().message();
    }
    auto d = Database::open(dir.path() / "db.sqlite3", register_retrieval_functions);
    ASSERT_TRUE(d);
    auto b = BlobStore::open(**d);
    // The open must fail, and its message must name the unknown version.
    ASSERT_FALSE(b);
    EXPECT_THAT(b.error().message(), ::testing::HasSubstr("blob schema version 99"));
  }
}

// The row lengths bm25 normalises by, as FTS5 keeps them: one varint per
// column (body, path), here each below 128 and so one byte.
std::string row_sizes(Database& db) {
  // Joins each docsize row as hex with a trailing space, in row id order. For example, "0201 " is
  // one row with body length 2 and path length 1.
  std::string hex;
  auto r = db.read([&](Db& c) -> Result<void> {
    auto stmt = c.prepare("SELECT hex(sz) FROM blob_fts_docsize ORDER BY id");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      hex += stmt->column_text(0) + " ";
    }
  });
  EXPECT_TRUE(r) << r.error().message();
  return hex;
}

TEST(BlobStore, TermsOncePerSnippetFromVersionThreeOn) {
  // "alpha" three times, "beta" once; the path gives "main".
  const std::vector<BlobInput> blob = {{"main.c", "alpha alpha\nalpha beta\n"}};
  const std::vector<std::string> names = {blob_name(blob[0].path, blob[0].content)};
  Store fresh(3);
  ASSERT_TRUE(fresh.blobs->put(blob));
  ASSERT_TRUE(fresh.blobs->wait_searchable());
  // Version 3 counts each distinct term once per snippet: alpha and beta give 2 for the body and
  // main gives 1 for the path, so the row reads 0201.
  EXPECT_EQ(row_sizes(*fresh.db), "0201 ");
  RetrievalEngine engine(*fresh.blobs);
  auto hits = engine.search("alpha", names, 5);
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_FALSE(hits->empty());

  // A version-2 directory goes on counting every term, in its one file, so
  // that its old and new rows stay comparable.
  TempDir dir;
  auto d = Database::open(dir.path() / "db.sqlite3", register_retrieval_functions);
  ASSERT_TRUE(d);
  // A version-2 directory is built by hand, with the FTS5 table in the blob file and
  // detail=column.
  ASSERT_TRUE((*d)->write([](Db& c) {
    return c.exec(R"sql(
      CREATE TABLE schema_versions(component TEXT PRIMARY KEY, version INTEGER NOT NULL);
      INSERT INTO schema_versions VALUES('blobs', 2);
      CREATE TABLE blobs(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, path TEXT NOT NULL,
        content TEXT NOT NULL, line_count INTEGER NOT NULL, snippet_lines INTEGER NOT NULL);
      CREATE VIRTUAL TABLE blob_fts USING fts5(body, path, content='', detail=column,
        tokenize="porter korvo_terms");)sql");
  }));
  auto old = BlobStore::open(**d);
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_TRUE((*old)->put(blob));
  // Version 2 counts every token: three alphas and one beta give 4 for the body, plus 1 for the
  // path, so the row reads 0401. No terms file is created.
  EXPECT_EQ(row_sizes(**d), "0401 ");
  EXPECT_FALSE(std::filesystem::exists(BlobStore::terms_file(dir.path() / "db.sqlite3")));
  RetrievalEngine old_engine(**old);
  // The query uses beta, the term that occurs only once, to show the fully counted row is still
  // searchable.
  auto old_hits = old_engine.search("beta", names, 5);
  ASSERT_TRUE(old_hits) << old_hits.error().message();
  EXPECT_FALSE(old_hits->empty());
}

// Blobs whose upload was answered but whose terms were not yet written
// (the service was killed in between, or the terms file is gone) are
// indexed at the next start, each once.
TEST(BlobStore, IndexesAtStartWhatAStoppedRunLeftUnindexed) {
  const std::vector<BlobInput> first = {{"a.c", "int first_marker;\n"}};
  const std::vector<BlobInput> second = {{"b.c", "int second_marker;\n"}};
  auto name_of = [](const BlobInput& b) { return blob_name(b.path, b.content); };
  const std::vector<std::string> names = {name_of(first[0]), name_of(second[0])};
  // Returns true only when the search succeeds and its top hit among both blobs has the expected
  // path. A search error also fails the test through EXPECT_TRUE.
  auto finds = [&](Store& s, const char* query, const char* path) {
    RetrievalEngine engine(*s.blobs);
    auto hits = engine.search(query, names, 5);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits && !hits->empty() && (*hits)[0].path == path;
  };
  // Versions 3 and 4 are upgraded directories and 0 is a new one, so startup indexing is checked
  // under each index layout.
  for (int version : {3, 4, 0}) {
    SCOPED_TRACE(version ? "blob schema " + std::to_string(version) : "new data directory");
    Store s(version);
    ASSERT_TRUE(s.blobs->put(first));
    ASSERT_TRUE(s.blobs->wait_searchable());
    // A blob row written as an upload writes it, its terms never indexed.
    std::string content = second[0].content;
    // The row is written straight into the blob file, bypassing put, so the blob exists but none
    // of its terms were ever indexed. A line_count of 1 and snippet_lines of 30 make it one
    // snippet.
    ASSERT_TRUE(s.db->write([&](Db& c) -> Result<void> {
      auto stmt = c.prepare(
          "INSERT INTO blobs(name, path, content, line_count, snippet_lines) "
          "VALUES(?1, ?2, ?3, 1, 30)");
      if (!stmt) return fail(stmt.error());
      return stmt->bind(1, names[1]).bind(2, "b.c").bind(3, content).run();
    }));
    s.reopen();
    EXPECT_TRUE(finds(s, "second marker", "b.c"));
    EXPECT_TRUE(finds(s, "first marker", "a.c"));
    // Two snippets, one per one-line blob, mean startup indexed the missing blob without indexing
    // the first one a second time.
    EXPECT_EQ(s.snippets(), 2);

    // Without its terms file the store indexes every blob again.
    s.blobs.reset();
    s.db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(BlobStore::terms_file(s.dir.path() / "db.sqlite3").string() + suffix);
    }
    s.reopen();
    EXPECT_TRUE(finds(s, "second marker", "b.c"));
    EXPECT_TRUE(finds(s, "first marker", "a.c"));
    // The count is still 2 after every blob was indexed again from scratch.
    EXPECT_EQ(s.snippets(), 2);
  }
}

// Six threads upload overlapping batches through the same store at once.
TEST_P(EveryEngine, ConcurrentOverlappingUploadsStoreEveryBlobOnce) {
  constexpr int kThreads = 6, kBlobs = 120;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<BlobInput> batch;
      // Every thread uploads the same shared blobs, in its own order, plus its own.
      for (int i = 0; i < kBlobs; ++i) {
        // Because 7 shares no factor with 120, i maps to a distinct k for each thread, so every
        // thread sends all 120 shared blobs. Thread 0 starts at k = 0 and thread 1 at k = 13.
        int k = (i * 7 + t * 13) % kBlobs;
        batch.push_back({"shared/" + std::to_string(k) + ".c", "int f" + std::to_string(k) + ";"});
      }
      // These blobs share content but have per-thread paths, so their six names differ.
      batch.push_back({"own/" + std::to_string(t) + ".c", "int g;"});
      auto names = blobs().put(batch);
      // A fatal assertion here returns only from the thread's lambda, so the joins below still
      // run.
      ASSERT_TRUE(names) << names.error().message();
      for (size_t i = 0; i < batch.size(); ++i) {
        ASSERT_EQ((*names)[i], blob_name(batch[i].path, batch[i].content));
      }
      results[t] = *names;
    });
  }
  for (auto& th : threads) th.join();
  // The 120 shared blobs stored once each plus the 6 per-thread blobs make 126, whatever the
  // interleaving.
  EXPECT_EQ(stored_rows(), kBlobs + kThreads);
  EXPECT_EQ(blobs().size(), static_cast<size_t>(kBlobs + kThreads));
  for (const auto& names : results)
    for (const auto& n : names) EXPECT_TRUE(blobs().find(n));
}

// engine_name gives each instantiation a readable suffix, so every case is listed once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, EveryEngine,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

// Once uploads pause, both files' logs are copied back and emptied: a
// store that took a few uploads is about the size of what it holds, not of
// the logs its writes went through.
TEST(BlobStore, LogsAreEmptiedOnceUploadsPause) {
  Store s;
  std::vector<BlobInput> batch;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int line = 0; line < 40; ++line)
      text += "int value_" + std::to_string(i) + "_" + std::to_string(line) + " = " +
              std::to_string(i * line) + ";\n";
    batch.push_back({"src/f" + std::to_string(i) + ".c", std::move(text)});
  }
  ASSERT_TRUE(s.blobs->put(batch));
  // Waiting for searchability ensures the index writes have also happened, so the log sizes
  // measured next follow writes to both files.
  ASSERT_TRUE(s.blobs->wait_searchable());
  const auto blob_file = s.dir.path() / "db.sqlite3";
  // Sums the -wal sizes of the blob file and its terms file. A missing log sets ec and counts as
  // zero, which is also the expected end state.
  auto log_bytes = [&] {
    std::error_code ec;
    uintmax_t total = 0;
    for (const auto& file : {blob_file, BlobStore::terms_file(blob_file)}) {
      auto size = std::filesystem::file_size(file.string() + "-wal", ec);
      if (!ec) total += size;
    }
    return total;
  };
  // The logs are emptied in the background after uploads pause, so the size is polled every 50 ms
  // for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log_bytes() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_bytes(), 0u);
  // Nothing was lost on the way: the store still finds it, also after a
  // restart.
  s.reopen();
  RetrievalEngine engine(*s.blobs);
  auto hits = engine.search(
      "value_123_7", std::vector<std::string>{blob_name(batch[123].path, batch[123].content)}, 5);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].path, "src/f123.c");
}

// The lists of a new data directory find what FTS5 finds in a version-3
// one: the same blobs give the same hits, query for query (stems, paths,
// conjunctions, joined identifiers, listed subsets), also once many
// segments were merged.
TEST(BlobStore, PostingListsFindWhatFts5Finds) {
  // Twenty uploads of 6 files give 120 blobs of 70 lines. Each line draws three of the 18 words
  // with different strides, so stems, joined identifiers and repeated terms are spread unevenly
  // across files.
  std::vector<std::vector<BlobInput>> uploads;
  const char* words[] = {"connect", "connection", "connections", "parser", "parsing",  "parse",
                         "request", "requests",   "cpu",         "mask",   "cpumask",  "buffer",
                         "flush",   "flushing",   "URL",         "split",  "urlsplit", "happily"};
  for (int u = 0; u < 20; ++u) {
    std::vector<BlobInput> batch;
    for (int f = 0; f < 6; ++f) {
      int n = u * 6 + f;
      std::string text;
      for (int line = 0; line < 70; ++line) {
        text += "int " + std::string(words[(n * 7 + line) % 18]) + "_" +
                std::string(words[(n + line * 3) % 18]) + " = " + std::to_string(line) + "; // " +
                words[(n * 5 + line * 11) % 18] + "\n";
      }
      // The directory splits files three ways, and every fourth path gets a #chunk2of2 suffix, so
      // path terms and chunk paths are compared too.
      std::string dir = n % 3 == 0 ? "net/connection/" : n % 3 == 1 ? "lib/parser/" : "mm/";
      std::string path = dir + "f" + std::to_string(n) + ".c";
      if (n % 4 == 0) path += "#chunk2of2";
      batch.push_back({path, std::move(text)});
    }
    uploads.push_back(std::move(batch));
  }
  // A version-4 directory keeps a row per term; a new one packs them.
  Store fts(3), rows(4), lists;
  std::vector<std::string> names;
  for (const auto& batch : uploads) {
    ASSERT_TRUE(fts.blobs->put(batch));
    auto n = lists.blobs->put(batch);
    ASSERT_TRUE(n) << n.error().message();
    names.insert(names.end(), n->begin(), n->end());
    // A segment per upload: more than the store keeps unmerged.
    ASSERT_TRUE(lists.blobs->wait_searchable());
    ASSERT_TRUE(rows.blobs->put(batch));
    ASSERT_TRUE(rows.blobs->wait_searchable());
  }
  ASSERT_TRUE(fts.blobs->wait_searchable());
  ASSERT_TRUE(lists.blobs->has_postings());
  ASSERT_TRUE(rows.blobs->has_postings());
  ASSERT_FALSE(fts.blobs->has_postings());
  EXPECT_EQ(lists.snippets(), fts.snippets());
  EXPECT_EQ(rows.snippets(), fts.snippets());
  // Each posting store received 20 segments, one per upload, so fewer than 20 now means some were
  // merged.
  EXPECT_LT(lists.count("posting_segments"), 20);
  EXPECT_LT(rows.count("posting_segments"), 20);
  EXPECT_GT(rows.count("postings"), 0);
  EXPECT_GT(lists.count("posting_packs"), 0);
  // Packing must use less than a tenth as many rows as one row per term.
  EXPECT_LT(lists.count("posting_packs"), rows.count("postings") / 10);
  // The first 40 names are used to compare searches restricted to a subset of the blobs.
  std::vector<std::string> some(names.begin(), names.begin() + 40);
  const std::vector<std::string> queries = {"connections",
                                            "parse a request",
                                            "cpu mask",
                                            "split a URL",
                                            "flushing the buffer",
                                            "happy connect parser",
                                            "connection",
                                            "mm",
                                            "request parse flush cpu mask buffer split",
                                            "no such words anywhere"};
  // The second pass repeats every comparison after all three stores are reopened, so lists read
  // back from disk must rank the same way.
  for (int restart = 0; restart < 2; ++restart) {
    for (const auto& scope : {names, some}) {
      for (const auto& q : queries) {
        // A small ranked budget makes the rarest-first choice matter too.
        for (int64_t budget : {int64_t{25000}, int64_t{200}}) {
          RetrievalEngine a(*fts.blobs, budget);
          auto ha = a.search(q, scope, 20);
          ASSERT_TRUE(ha) << ha.error().message();
          for (Store* other : {&lists, &rows}) {
            RetrievalEngine b(*other->blobs, budget);
            auto hb = b.search(q, scope, 20);
            ASSERT_TRUE(hb) << hb.error().message();
            // Each comparison needs the same hit count and, at every rank, the same path, start
            // line and score, up to the four-ULP tolerance of EXPECT_DOUBLE_EQ.
            ASSERT_EQ(ha->size(), hb->size()) << q;
            for (size_t i = 0; i < ha->size(); ++i) {
              EXPECT_EQ((*ha)[i].path, (*hb)[i].path) << q << " #" << i;
              EXPECT_EQ((*ha)[i].start_line, (*hb)[i].start_line) << q << " #" << i;
              EXPECT_DOUBLE_EQ((*ha)[i].score, (*hb)[i].score) << q << " #" << i;
            }
          }
        }
      }
    }
    lists.reopen();
    rows.reopen();
    fts.reopen();
  }
}

// An index write that fails leaves its lists waiting: they are written
// with the next upload's once the terms file takes writes again.
TEST(BlobStore, ListsOfAFailedIndexWriteGoInWithTheNextOnes) {
  Store s;
  ASSERT_TRUE(s.blobs->has_postings());
  // The terms file is opened through a separate connection while the store runs. The trigger
  // aborts every insert into posting_segments as long as refuse holds a row.
  auto terms = Db::open(BlobStore::terms_file(s.dir.path() / "db.sqlite3"));
  ASSERT_TRUE(terms) << terms.error().message();
  ASSERT_TRUE(terms->exec(R"sql(
    CREATE TABLE refuse(x);
    INSERT INTO refuse VALUES(1);
    CREATE TRIGGER refusing BEFORE INSERT ON posting_segments
      WHEN EXISTS (SELECT 1 FROM refuse) BEGIN SELECT RAISE(ABORT, 'refused'); END;)sql"));

  auto first = s.blobs->put(std::vector<BlobInput>{{"one.c", "alpha beta\n"}});
  ASSERT_TRUE(first) << first.error().message();
  // The upload itself succeeds because it writes the blob file; the failure surfaces only at
  // wait_searchable, carrying the trigger's message.
  auto refused = s.blobs->wait_searchable();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("refused"));
  auto second = s.blobs->put(std::vector<BlobInput>{{"two.c", "beta gamma\n"}});
  ASSERT_TRUE(second) << second.error().message();
  // With the refusal lifted the store retries on its own, so wait_searchable is polled up to 100
  // times, 50 ms apart.
  ASSERT_TRUE(terms->exec("DELETE FROM refuse"));
  // Tried again after a pause.
  Result<int64_t> searchable = fail("not yet");
  for (int i = 0; i < 100 && !searchable; ++i) {
    searchable = s.blobs->wait_searchable();
    if (!searchable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(searchable) << searchable.error().message();

  // A blob's first snippet id is its row id shifted left by kSnippetBits, and each blob here is
  // one line, so it has that single snippet.
  const auto one = static_cast<uint64_t>(*s.blobs->find(first->front())) << kSnippetBits;
  const auto two = static_cast<uint64_t>(*s.blobs->find(second->front())) << kSnippetBits;
  // beta's list holds both blobs' snippets, showing the refused lists were written along with the
  // second upload's and not lost.
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> expected = {
      {"alpha", {one}}, {"beta", {one, two}}, {"gamma", {two}}};
  ASSERT_TRUE(s.blobs->read([&](BlobView& view) -> Result<void> {
    for (const auto& [term, ids] : expected) {
      auto got = postings::read_list(view.segments(), term);
      if (!got) return fail(got.error());
      EXPECT_EQ(*got, ids) << term;
    }
    return {};
  }));
  // Two snippets in total mean the retry did not index the first blob twice.
  EXPECT_EQ(s.snippets(), 2);
}

// The body inserts a row and then fails, so write must roll back the whole transaction and return
// the body's error unchanged.
TEST(Database, WriteRollsBackWhenTheBodyFails) {
  TempDir dir;
  auto db = Database::open(dir.path() / "t.sqlite3");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->write([](Db& c) { return c.exec("CREATE TABLE t(v TEXT)"); }));
  auto failed = (*db)->write([](Db& c) -> Result<void> {
    auto stmt = c.prepare("INSERT INTO t(v) VALUES(?1)");
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, "kept?").run(); !r) return r;
    return fail("second step failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "second step failed");
  int64_t rows = -1;
  ASSERT_TRUE((*db)->read([&](Db& c) -> Result<void> {
    auto stmt = c.prepare("SELECT count(*) FROM t");
    if (!stmt) return fail(stmt.error());
    if (auto row = stmt->step(); !row) return fail(row.error());
    rows = stmt->column_int64(0);
    return {};
  }));
  EXPECT_EQ(rows, 0);
  // A statement error names SQLite's reason.
  auto bad = (*db)->read([](Db& c) -> Result<void> {
    auto stmt = c.prepare("SELECT nope FROM t");
    if (!stmt) return fail(stmt.error());
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("no such column: nope"));
}

// The index thread writes the terms file while uploads write the blob file
// that has it attached: neither write may wait for the other.
TEST(Database, AWriteDoesNotWaitForAWriterOfAnAttachedFile) {
  TempDir dir;
  auto blobs = Database::open(dir.path() / "blobs.sqlite3");
  ASSERT_TRUE(blobs) << blobs.error().message();
  auto terms = Database::open(dir.path() / "terms.sqlite3");
  ASSERT_TRUE(terms) << terms.error().message();
  ASSERT_TRUE((*blobs)->write([](Db& c) { return c.exec("CREATE TABLE t(v TEXT)"); }));
  ASSERT_TRUE((*terms)->write([](Db& c) { return c.exec("CREATE TABLE u(v TEXT)"); }));
  // The terms file is attached to the blob connection under the schema name terms.
  ASSERT_TRUE((*blobs)->attach(dir.path() / "terms.sqlite3", "terms"));

  // A long write of the terms file, held open while the blob file is written.
  auto r = (*terms)->write([&](Db& c) -> Result<void> {
    if (auto e = c.exec("INSERT INTO u VALUES('term')"); !e) return e;
    return (*blobs)->write([](Db& w) { return w.exec("INSERT INTO t VALUES('blob')"); });
  });
  ASSERT_TRUE(r) << r.error().message();

  // Readers see both files.
  int64_t rows = -1;
  ASSERT_TRUE((*blobs)->read([&](Db& c) -> Result<void> {
    // Reading one row from each file through the blob connection gives 1 + 1 = 2, which shows both
    // nested writes committed.
    auto stmt = c.prepare("SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM terms.u)");
    if (!stmt) return fail(stmt.error());
    if (auto row = stmt->step(); !row) return fail(row.error());
    rows = stmt->column_int64(0);
    return {};
  }));
  EXPECT_EQ(rows, 2);
}

}  // namespace
}  // namespace korvo::backend
