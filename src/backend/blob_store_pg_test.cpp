// Blob stores of several korvo-backend processes sharing one PostgreSQL
// database: two stores on one database stand for two processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "backend/blob_store.h"
#include "backend/pg_schema.h"
#include "backend/pg_test_support.h"
#include "backend/retrieval.h"

namespace korvo::backend {
namespace {

int64_t count_of(PgPool& pool, const char* sql);

class SharedBlobStore : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVO_REQUIRE_POSTGRES();
    for (auto* pool : {&pool_a_, &pool_b_}) {
      auto p = testing::open_migrated_pool(database_.url());
      ASSERT_TRUE(p) << p.error().message();
      *pool = std::move(*p);
    }
    a_ = open(*pool_a_);
    b_ = open(*pool_b_);
    ASSERT_TRUE(a_ && b_);
  }

  static std::unique_ptr<BlobStore> open(PgPool& pool) {
    auto s = BlobStore::open(pool);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static std::vector<std::string> put(BlobStore& store, const std::vector<BlobInput>& blobs) {
    auto names = store.put(blobs);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<std::string>{};
  }

  // The files (paths without chunk suffixes) of the hits for `query`.
  static std::vector<std::string> files(BlobStore& store, std::string_view query,
                                        const std::vector<std::string>& names) {
    RetrievalEngine engine(store);
    auto hits = engine.search(query, names, 20);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The file of the best hit for `query`; "" when none.
  static std::string top(BlobStore& store, std::string_view query,
                         const std::vector<std::string>& names) {
    RetrievalEngine engine(store);
    auto hits = engine.search(query, names, 1);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits && !hits->empty() ? hits->front().path : "";
  }

  testing::TestDatabase database_;
  std::unique_ptr<PgPool> pool_a_, pool_b_;
  std::unique_ptr<BlobStore> a_, b_;
};

// Uploads through both stores at once interleave their blob ids (one
// sequence); a search through either finds what both stored, before and
// after the segments are merged.
TEST_F(SharedBlobStore, InterleavedUploadsAreFoundThroughEitherStore) {
  constexpr int kUploads = 20, kPerUpload = 5;
  std::vector<std::string> names[2];
  auto upload = [&](BlobStore& store, int who) {
    for (int u = 0; u < kUploads; ++u) {
      std::vector<BlobInput> batch;
      for (int i = 0; i < kPerUpload; ++i) {
        std::string n = std::to_string(who) + "_" + std::to_string(u) + "_" + std::to_string(i);
        batch.push_back({"p" + std::to_string(who) + "/f" + n + ".c",
                         "int shared_counter_" + n + " = 0;\nvoid sharedwidget(void) {}\n"});
      }
      auto got = put(store, batch);
      names[who].insert(names[who].end(), got.begin(), got.end());
    }
  };
  std::thread ta([&] { upload(*a_, 0); });
  std::thread tb([&] { upload(*b_, 1); });
  ta.join();
  tb.join();
  ASSERT_EQ(names[0].size() + names[1].size(), size_t{2 * kUploads * kPerUpload});
  std::vector<std::string> all = names[0];
  all.insert(all.end(), names[1].begin(), names[1].end());

  struct Case {
    const char* query;
    std::vector<std::string> files;
  } cases[] = {
      {"shared_counter_0_3_1", {"p0/f0_3_1.c"}},
      {"shared_counter_1_19_4", {"p1/f1_19_4.c"}},
      {"shared_counter_0_0_0 shared_counter_1_0_0", {"p0/f0_0_0.c", "p1/f1_0_0.c"}},
  };
  for (BlobStore* store : {a_.get(), b_.get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store == a_.get() ? "A: " : "B: ") + c.query);
      EXPECT_THAT(files(*store, c.query, all), ::testing::IsSupersetOf(c.files));
    }
    // Every blob of either store is known to both.
    EXPECT_THAT(
        store
            ->find_each(std::vector<BlobStore::Digest>{*BlobStore::parse_name(names[0].back()),
                                                       *BlobStore::parse_name(names[1].back())})
            .value_or(std::vector<int64_t>{}),
        ::testing::AllOf(::testing::SizeIs(2), ::testing::Each(::testing::Gt(0))));
  }
  // Forty uploads made up to forty segments; once the uploads pause the
  // merges make them few, and every snippet of every blob is still in its
  // term's list.
  auto segments = [&] {
    int64_t n = -1;
    EXPECT_TRUE(pool_a_->read([&](PgConn& conn) -> Result<void> {
      auto r = conn.query("SELECT count(*) FROM blob_segments");
      if (!r) return fail(r.error());
      n = r->int64(0, 0);
      return {};
    }));
    return n;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       segments() > 12 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(segments(), 12);
  ASSERT_TRUE(a_->read([&](BlobView& view) -> Result<void> {
    auto list = postings::read_list(view.segments(), "sharedwidget");
    if (!list) return fail(list.error());
    EXPECT_EQ(list->size(), all.size());
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
    return {};
  }));
}

// The same blobs through both stores at once: stored once, both answer
// the same names, and a store opened afterwards (a restart) has them all.
TEST_F(SharedBlobStore, SameBlobsFromBothAtOnceAreStoredOnceAndSurviveARestart) {
  std::vector<BlobInput> batch;
  for (int i = 0; i < 30; ++i)
    batch.push_back({"lib/m" + std::to_string(i) + ".py",
                     "def handler_" + std::to_string(i) + "():\n    return 'ok'\n"});
  std::vector<std::string> got[2];
  std::thread ta([&] { got[0] = put(*a_, batch); });
  std::thread tb([&] { got[1] = put(*b_, batch); });
  ta.join();
  tb.join();
  ASSERT_EQ(got[0].size(), batch.size());
  EXPECT_EQ(got[0], got[1]);
  for (size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(got[0][i], blob_name(batch[i].path, batch[i].content));

  auto count = [&](const char* sql) {
    int64_t n = -1;
    EXPECT_TRUE(pool_a_->read([&](PgConn& conn) -> Result<void> {
      auto r = conn.query(sql);
      if (!r) return fail(r.error());
      n = r->int64(0, 0);
      return {};
    }));
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 30);
  EXPECT_EQ(count("SELECT blobs FROM blob_index"), 30);

  a_.reset();
  b_.reset();
  auto restarted = open(*pool_b_);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->size(), 30u);
  EXPECT_EQ(top(*restarted, "handler_17", got[0]), "lib/m17.py");
  // Stored again after the restart: nothing new.
  EXPECT_EQ(put(*restarted, batch), got[0]);
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 30);
}

// Uploads through one store at once are written together when they meet
// (one transaction, one segment); a blob several of them bring is stored
// and listed once, and an upload that cannot be written fails alone and
// leaves nothing behind, while the others it was written with are kept.
TEST_F(SharedBlobStore, ConcurrentUploadsThroughOneStoreAreEachAllOrNothing) {
  auto admin = PgConn::connect(database_.url());
  ASSERT_TRUE(admin) << admin.error().message();
  for (const char* sql :
       {"CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF convert_from(NEW.path, 'UTF8') LIKE 'poison/%' THEN RAISE EXCEPTION 'refused'; "
        "END IF; RETURN NEW; END $$",
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON blobs FOR EACH ROW "
        "EXECUTE FUNCTION refuse_poison()"})
    ASSERT_TRUE(admin->query(sql, {})) << sql;

  constexpr int kThreads = 8, kShared = 20;
  auto own = [](int t) {
    return BlobInput{"own/" + std::to_string(t) + ".c",
                     "int groupword_own" + std::to_string(t) + ";\n"};
  };
  std::vector<Result<std::vector<std::string>>> results(kThreads);
  std::vector<std::vector<BlobInput>> batches(kThreads);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      auto& batch = batches[t];
      batch.clear();
      // The same shared blobs in each thread's own order, and its own.
      for (int i = 0; i < kShared; ++i) {
        int k = (i * 7 + t * 13 + round) % kShared;
        batch.push_back({"shared/" + std::to_string(round) + "_" + std::to_string(k) + ".c",
                         "int groupword_" + std::to_string(k) + ";\n"});
      }
      batch.push_back(own(round * kThreads + t));
      if (t % 4 == 1) batch.push_back({"poison/" + std::to_string(t) + ".c", "groupword\n"});
      threads.emplace_back([&, t] { results[t] = a_->put(batches[t]); });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE("round " + std::to_string(round) + ", thread " + std::to_string(t));
      const auto own_name =
          blob_name(own(round * kThreads + t).path, own(round * kThreads + t).content);
      if (t % 4 == 1) {
        ASSERT_FALSE(results[t]);
        EXPECT_THAT(results[t].error().message(), ::testing::HasSubstr("refused"));
        // Nothing of it is stored, through either store.
        EXPECT_EQ(b_->find_each(std::vector{*BlobStore::parse_name(own_name)})
                      .value_or(std::vector<int64_t>{}),
                  (std::vector<int64_t>{-1}));
        EXPECT_FALSE(a_->find(own_name));
        continue;
      }
      ASSERT_TRUE(results[t]) << results[t].error().message();
      ASSERT_EQ(results[t]->size(), batches[t].size());
      for (size_t i = 0; i < batches[t].size(); ++i) {
        EXPECT_EQ((*results[t])[i], blob_name(batches[t][i].path, batches[t][i].content));
        EXPECT_TRUE(a_->find((*results[t])[i]));
      }
    }
  }
  // Per round the shared blobs and six own ones, each once.
  const int64_t stored = 3 * (kShared + kThreads - 2);
  EXPECT_EQ(count_of(*pool_a_, "SELECT count(*) FROM blobs"), stored);
  EXPECT_EQ(count_of(*pool_a_, "SELECT blobs FROM blob_index"), stored);
  // Each blob is one snippet in the list of the word they share.
  ASSERT_TRUE(b_->read([&](BlobView& view) -> Result<void> {
    auto list = postings::read_list(view.segments(), "groupword");
    if (!list) return fail(list.error());
    EXPECT_EQ(static_cast<int64_t>(list->size()), stored);
    EXPECT_EQ(std::adjacent_find(list->begin(), list->end(), std::greater_equal<>()), list->end());
    return {};
  }));
}

// A blob another process is storing while an upload copies it in: the
// copy waits for that transaction, fails on the name once it commits, and
// the upload goes in again keeping that process's row.
TEST_F(SharedBlobStore, ABlobAnotherProcessCommitsMidUploadKeepsItsRow) {
  std::vector<BlobInput> batch;
  for (int i = 0; i < 5; ++i) {
    batch.push_back(
        {"race/" + std::to_string(i) + ".c", "int raceword_" + std::to_string(i) + ";\n"});
  }
  const std::string contested = blob_name(batch[2].path, batch[2].content);
  auto other = PgConn::connect(database_.url());
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->query("BEGIN", {}));
  ASSERT_TRUE(
      other->query("INSERT INTO blobs(name, path, content, compressed, line_count, snippet_lines) "
                   "VALUES (decode($1, 'hex'), 'elsewhere.c', '', false, 1, 1)",
                   {contested}));

  Result<std::vector<std::string>> got;
  std::thread upload([&] { got = a_->put(batch); });
  bool waited = false;
  for (int i = 0; i < 500 && !waited; ++i) {
    waited = count_of(*pool_b_, "SELECT count(*) FROM pg_locks WHERE NOT granted") > 0;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waited) << "the upload never waited for the other transaction";
  ASSERT_TRUE(other->query("COMMIT", {}));
  upload.join();

  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ((*got)[i], blob_name(batch[i].path, batch[i].content));
  EXPECT_EQ(count_of(*pool_a_, "SELECT count(*) FROM blobs"), 5);
  EXPECT_EQ(count_of(*pool_a_, "SELECT count(*) FROM blobs WHERE path = 'elsewhere.c'"), 1);
  // The four it stored are counted and searchable through either store.
  EXPECT_EQ(count_of(*pool_a_, "SELECT blobs FROM blob_index"), 4);
  EXPECT_EQ(top(*b_, "raceword_3", *got), "race/3.c");
  EXPECT_EQ(a_->find(contested), b_->find(contested));
}

// A damaged pack (an unknown form, a broken frame, a cut entry) makes a
// search fail with a clear error, never a crash or a wrong answer.
TEST_F(SharedBlobStore, ADamagedPackIsAnError) {
  std::vector<BlobInput> batch;
  for (int i = 0; i < 200; ++i) {
    batch.push_back({"pack/" + std::to_string(i) + ".c",
                     "int packword_" + std::to_string(i) + " = sharedpackword;\n"});
  }
  const auto names = put(*a_, batch);
  ASSERT_EQ(top(*b_, "packword_7", names), "pack/7.c");
  auto admin = PgConn::connect(database_.url());
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_TRUE(admin->query("CREATE TABLE packs_kept AS SELECT * FROM blob_packs", {}));
  for (const char* damage : {"'\\x07'::bytea || substring(data from 2)",
                             "'\\x02'::bytea || substring(data from 2 for 9)",
                             "substring(data from 1 for length(data) - 3)"}) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(admin->query("DELETE FROM blob_packs", {}));
    ASSERT_TRUE(admin->query(std::string("INSERT INTO blob_packs SELECT segment, first_term, ") +
                                 damage + " FROM packs_kept",
                             {}));
    RetrievalEngine engine(*b_);
    auto hits = engine.search("sharedpackword", names, 5);
    ASSERT_FALSE(hits);
    EXPECT_THAT(hits.error().message(), ::testing::HasSubstr("posting pack"));
  }
}

// A name one store looked up and did not find is looked up again once the
// other stored it.
TEST_F(SharedBlobStore, ANameMissingThroughOneIsFoundOnceTheOtherStoresIt) {
  const std::vector<BlobInput> late = {{"late.txt", "arrives later\n"}};
  const std::string name = blob_name(late[0].path, late[0].content);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(b_->find(name));
  EXPECT_EQ(b_->find_each(std::vector{*BlobStore::parse_name(name)}), (std::vector<int64_t>{-1}));
  ASSERT_EQ(put(*a_, late), std::vector<std::string>{name});
  EXPECT_EQ(b_->find(name), a_->find(name));
  EXPECT_TRUE(b_->find(name));
}

// A name lookup the database cannot answer is an error, not a name that is
// not stored: a client told its blobs are missing would upload them all
// again. Names already known answer without the database.
TEST_F(SharedBlobStore, ALookupTheDatabaseCannotAnswerFails) {
  const std::vector<BlobInput> known = {{"known.txt", "stored before\n"}};
  const std::string known_name = put(*a_, known).at(0);
  const auto unknown = *BlobStore::parse_name(blob_name("other.txt", "never stored\n"));
  auto admin = PgConn::connect(database_.url());
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_TRUE(admin->query("ALTER TABLE blobs RENAME TO blobs_away", {}));

  auto each = a_->find_each(std::vector{unknown});
  ASSERT_FALSE(each);
  EXPECT_THAT(each.error().message(), ::testing::HasSubstr("looking up blob names"));
  EXPECT_FALSE(b_->find_all(std::vector{unknown}, [](int64_t) {}));
  RetrievalEngine engine(*b_);
  EXPECT_FALSE(
      engine.search("stored", std::vector<std::string>{BlobStore::format_name(unknown)}, 5));
  EXPECT_EQ(a_->find_each(std::vector{*BlobStore::parse_name(known_name)})
                .value_or(std::vector<int64_t>{}),
            (std::vector<int64_t>{*a_->find(known_name)}));
}

// Content and paths are bytes: any byte, compressed or not, comes back as
// it went in.
TEST_F(SharedBlobStore, PathsAndContentKeepEveryByte) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "line " + std::to_string(i) + " of quux_long\n";
  const std::vector<BlobInput> batch = {
      {std::string("odd\0name\\x.c", 12), std::string("nul\0byte quux_nul\n", 18)},
      {"big/file.txt", long_text},
      {"caf\xc3\xa9/'; DROP TABLE blobs;--", "zebrafish \"quoted\" {braces}\n"},
  };
  auto names = put(*a_, batch);
  ASSERT_EQ(names.size(), batch.size());
  std::vector<int64_t> ids;
  for (const auto& n : names) ids.push_back(*b_->find(n));
  std::map<std::string, BlobRecord> records;
  ASSERT_TRUE(b_->read([&](BlobView& view) {
    return view.read_blobs(ids, [&](BlobRecord&& r) -> Result<void> {
      records[r.name] = std::move(r);
      return {};
    });
  }));
  ASSERT_EQ(records.size(), batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const BlobRecord& r = records[names[i]];
    EXPECT_EQ(r.path, batch[i].path);
    EXPECT_EQ(r.content, batch[i].content);
    EXPECT_EQ(r.line_count, count_lines(batch[i].content));
  }
  EXPECT_EQ(files(*b_, "zebrafish", names), std::vector<std::string>{batch[2].path});
}

// A word of letters only, one per number, that stemming leaves whole.
std::string word_of(int n) {
  std::string w = "kw";
  for (; n > 0 || w.size() == 2; n /= 26) w += static_cast<char>('a' + n % 26);
  return w + "qx";
}

int64_t count_of(PgPool& pool, const char* sql) {
  int64_t n = -1;
  EXPECT_TRUE(pool.read([&](PgConn& conn) -> Result<void> {
    auto r = conn.query(sql);
    if (!r) return fail(r.error());
    n = r->int64(0, 0);
    return {};
  }));
  return n;
}

// One upload with thousands of terms: its lists fill many rows, few
// against the terms, and every term is found whichever row it is in.
TEST_F(SharedBlobStore, EveryTermOfALargeUploadIsFound) {
  constexpr int kBlobs = 300, kWords = 12;
  std::vector<BlobInput> batch;
  for (int i = 0; i < kBlobs; ++i) {
    std::string text;
    for (int w = 0; w < kWords; ++w) text += word_of(i * kWords + w) + (w % 4 == 3 ? "\n" : " ");
    batch.push_back({"w/" + std::to_string(i) + ".txt", text});
  }
  const auto names = put(*a_, batch);
  ASSERT_EQ(names.size(), batch.size());
  const int64_t rows = count_of(*pool_a_, "SELECT count(*) FROM blob_packs");
  EXPECT_GT(rows, 1);
  EXPECT_LT(rows, kBlobs * kWords / 20);
  for (int i = 0; i < kBlobs; i += 7) {
    const std::string word = word_of(i * kWords + (i % kWords));
    SCOPED_TRACE(word);
    EXPECT_EQ(top(*b_, word, names), batch[static_cast<size_t>(i)].path);
  }
}

// A database whose lists were written a row per term (schema version 2):
// migrated, its lists are found as before, and merged with new ones.
TEST(PgBlobSchema, ListsWrittenBeforeTheyWerePackedAreKept) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase database;
  auto pool = PgPool::open(database.url());
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(migrate_postgres(**pool, 2));
  const BlobInput old{"old/widget.c", "int oldwidget_counter = 0;\nvoid reset(void) {}\n"};
  auto written = (*pool)->write([&](PgConn& conn) -> Result<void> {
    const auto digest = *BlobStore::parse_name(blob_name(old.path, old.content));
    const int64_t lines = count_lines(old.content);
    auto id = conn.query_binary(
        "INSERT INTO blobs(name, path, content, compressed, line_count, snippet_lines) "
        "VALUES($1, $2, $3, false, $4, $5) RETURNING id",
        {PgParam::bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)),
         PgParam::bytes(old.path), PgParam::bytes(old.content), lines, snippet_lines_for(lines)});
    if (!id) return fail(id.error());
    const uint64_t base = static_cast<uint64_t>(id->int64(0, 0)) << kSnippetBits;
    postings::Builder builder;
    const int64_t snippets =
        add_snippets(builder, base, old.path, old.content, snippet_lines_for(lines));
    auto lists = builder.take_stemmed();
    if (!lists) return fail(lists.error());
    auto segment = conn.query_binary("SELECT nextval('blob_segment_numbers')", {});
    if (!segment) return fail(segment.error());
    int64_t bytes = 0;
    for (const auto& list : *lists) {
      std::string data;
      postings::encode(list.ids, data);
      bytes += static_cast<int64_t>(list.term.size() + data.size());
      auto r = conn.query("INSERT INTO blob_postings VALUES($1, $2, $3)",
                          {segment->int64(0, 0), PgParam::bytes(list.term), PgParam::bytes(data)});
      if (!r) return fail(r.error());
    }
    for (auto r :
         {conn.query("INSERT INTO blob_segments VALUES($1, $2, $3, $4)",
                     {segment->int64(0, 0), static_cast<int64_t>(base),
                      static_cast<int64_t>(base | 0xFFFF), bytes}),
          conn.query("UPDATE blob_index SET blobs = 1, snippets = $1, generation = 1", {snippets})})
      if (!r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(migrate_postgres(**pool));
  EXPECT_EQ(postgres_schema_version(**pool).value_or(0), kPgSchemaVersion);

  auto store = BlobStore::open(**pool);
  ASSERT_TRUE(store) << store.error().message();
  std::vector<std::string> names = {blob_name(old.path, old.content)};
  std::vector<std::string> expected = {old.path};
  RetrievalEngine engine(**store);
  auto hits = engine.search("oldwidget_counter", names, 5);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().path, old.path);

  // More uploads than segments are kept: merges read the old rows.
  for (int i = 0; i < 14; ++i) {
    BlobInput b{"new/" + std::to_string(i) + ".c",
                "long oldwidget_counter_" + std::to_string(i) + " = oldwidget_counter;\n"};
    auto got = (*store)->put(std::vector{b});
    ASSERT_TRUE(got) << got.error().message();
    names.push_back(got->at(0));
    expected.push_back(b.path);
  }
  // The merge thread works after the uploads are answered.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       count_of(**pool, "SELECT count(*) FROM blob_segments") > 12 &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(count_of(**pool, "SELECT count(*) FROM blob_segments"), 12);
  hits = engine.search("oldwidget_counter", names, 20);
  ASSERT_TRUE(hits) << hits.error().message();
  std::vector<std::string> found;
  for (const auto& h : *hits) found.push_back(h.path);
  EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace korvo::backend
