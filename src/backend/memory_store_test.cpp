/*
 * Tests MemoryStore against both SQLite and PostgreSQL by running each TEST_P case once per engine
 * value. SetUp opens a fresh store for each case: over a migrated connection pool for PostgreSQL,
 * or over a database file in a temporary directory for SQLite. The save and found helpers wrap
 * save_document and search and turn their failures into test failures. The cases cover term-share
 * scoring, isolation between containers, forgetting, newest-first paging, metadata round trips and
 * prompt imports, and one plain test checks normalize_space on its own.
 */
#include "backend/memory_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/pg_test_support.h"
#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every case runs on both storage engines.
class MemoryStoreTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  void SetUp() override {
    // PostgreSQL runs are gated by KORVO_REQUIRE_POSTGRES before anything connects, and the early
    // return below keeps the SQLite branch from also running.
    if (GetParam() == testing::Engine::kPostgres) KORVO_REQUIRE_POSTGRES();
    if (GetParam() == testing::Engine::kPostgres) {
      ASSERT_FALSE(database_.url().empty());
      auto pool = testing::open_migrated_pool(database_.url());
      ASSERT_TRUE(pool) << pool.error().message();
      pool_ = std::move(*pool);
      store_ = MemoryStore::open(*pool_);
      return;
    }
    auto db = Database::open(dir_.path() / "backend.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = MemoryStore::open(*db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  MemoryDocument save(const std::string& tag, const std::string& content) {
    // No metadata and no task type, so each save is a plain text document.
    auto doc = store_->save_document(tag, content, std::nullopt, std::nullopt);
    EXPECT_TRUE(doc) << doc.error().message();
    // On failure the EXPECT records the error and a default document is returned, so the case
    // carries on to its later checks.
    return doc.value_or(MemoryDocument{});
  }
  // Only the contents of the hits are returned, in the order search ranks them, which lets cases
  // compare with ElementsAre; the defaults are threshold 0.5 and limit 10.
  std::vector<std::string> found(const std::string& tag, const std::string& q,
                                 double threshold = 0.5, int64_t limit = 10) {
    auto hits = store_->search(tag, q, limit, threshold);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    for (const auto& h : hits.value_or(std::vector<SearchHit>{})) out.push_back(h.fact.content);
    return out;
  }

  testing::TempDir dir_;
  // Built from GetParam() when the fixture is constructed, before SetUp runs.
  testing::TestDatabase database_{GetParam()};
  std::unique_ptr<PgPool> pool_;
  std::unique_ptr<Database> db_;
  // Declared after pool_ and db_, so it is destroyed before the connection it was opened on.
  std::unique_ptr<MemoryStore> store_;
};

TEST_P(MemoryStoreTest, SearchScoresByShareOfQueryTermsAndHonoursThreshold) {
  save("t", "Prefer early returns over nested conditionals");
  save("t", "Use parseHTTPRequest to read request headers");
  save("t", "Deploy on Fridays is forbidden");

  // Identifier parts and stems match: "http" and "requests" find parseHTTPRequest.
  EXPECT_THAT(found("t", "http requests"),
              ElementsAre("Use parseHTTPRequest to read request headers"));
  // One of two terms is a score of 0.5: kept at 0.5, dropped at 0.6.
  EXPECT_THAT(found("t", "early deploy", 0.5), ::testing::SizeIs(2));
  EXPECT_THAT(found("t", "early deploy", 0.6), IsEmpty());
  // Three terms: "nested" and "returns" match the first note (2/3), "friday" matches "Fridays"
  // (1/3), and the parseHTTPRequest note matches none and is left out even at threshold 0.0.
  auto hits = store_->search("t", "nested returns friday", 10, 0.0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(hits->at(0).fact.content, "Prefer early returns over nested conditionals");
  EXPECT_NEAR(hits->at(0).score, 2.0 / 3.0, 1e-9);
  EXPECT_NEAR(hits->at(1).score, 1.0 / 3.0, 1e-9);
  // A limit of 0 gives no hits even though "early" matches a note.
  EXPECT_THAT(found("t", "early", 0.0, 0), IsEmpty());
  // A query with no word characters has no terms to score.
  EXPECT_THAT(found("t", "?!"), IsEmpty());
  EXPECT_THAT(found("t", "kubernetes"), IsEmpty());
}

TEST_P(MemoryStoreTest, ContainersNeverSeeEachOther) {
  // Tags include an empty one, quotes, SQL-shaped text and non-ASCII text with a slash; each must
  // find only the document saved under it.
  const std::string odd_tags[] = {"team a", "", "a'b\"c", "x%' OR 1=1 --", "\u00e9quipe/\u4e2d"};
  for (const auto& tag : odd_tags) save(tag, "shared words in " + tag);
  for (const auto& tag : odd_tags) {
    SCOPED_TRACE(tag);
    EXPECT_THAT(found(tag, "shared words"), ElementsAre("shared words in " + tag));
    auto page = store_->list_documents(tag, 10, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 1);
  }
  // Forgetting by content in one container leaves the same text elsewhere.
  save("other", "same text");
  save("team a", "same text");
  // The outer check is that the call succeeded, the inner one that a matching fact was found.
  auto gone = store_->forget_by_content("other", "same text");
  ASSERT_TRUE(gone && *gone);
  EXPECT_THAT(found("team a", "same text"), ElementsAre("same text"));
  // A fact id from another container is unknown here.
  auto doc = save("team a", "private");
  // The call succeeds, but answers nothing, because the id belongs to "team a".
  auto wrong = store_->forget_by_id("other", doc.fact_ids.at(0));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
}

TEST_P(MemoryStoreTest, ForgetRemovesFactDocumentAndIndexRow) {
  auto a = save("t", "remember the milk");
  save("t", "remember the milk");
  // SQL-shaped content must be stored and searched as ordinary text.
  save("t", "'); DROP TABLE memory_facts; --");

  auto by_content = store_->forget_by_content("t", "remember the milk");
  ASSERT_TRUE(by_content);
  ASSERT_TRUE(*by_content);
  EXPECT_NE(**by_content, a.fact_ids.at(0)) << "the newest duplicate's id is answered";
  // One call removed both duplicates, though it answered only one id.
  EXPECT_THAT(found("t", "milk"), IsEmpty());

  // The stored text ends in " --", so this shorter text is no match: content is compared whole,
  // not by prefix or by search.
  auto exact_only = store_->forget_by_content("t", "'); DROP TABLE memory_facts;");
  ASSERT_TRUE(exact_only);
  EXPECT_FALSE(*exact_only);
  EXPECT_THAT(found("t", "drop table"), ElementsAre("'); DROP TABLE memory_facts; --"));

  auto page = store_->list_documents("t", 10, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 1);
  // Only the SQL-shaped document is left at this point, so its first fact id is the one forgotten.
  auto by_id = store_->forget_by_id("t", page->documents.at(0).fact_ids.at(0));
  ASSERT_TRUE(by_id && *by_id);
  page = store_->list_documents("t", 10, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0);
  // Forgetting an id that is already gone succeeds but answers nothing.
  auto again = store_->forget_by_id("t", *by_id.value());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_P(MemoryStoreTest, ListPagesNewestFirst) {
  // Five notes with page size 2: page 1 holds notes 5 and 4, page 3 holds only note 1, and page 4
  // lies past the end and is empty, not an error.
  for (int i = 1; i <= 5; ++i) save("t", "note " + std::to_string(i));
  auto first = store_->list_documents("t", 2, 1);
  auto last = store_->list_documents("t", 2, 3);
  auto beyond = store_->list_documents("t", 2, 4);
  ASSERT_TRUE(first && last && beyond);
  EXPECT_EQ(first->total, 5);
  ASSERT_EQ(first->documents.size(), 2u);
  EXPECT_EQ(first->documents[0].content, "note 5");
  EXPECT_EQ(first->documents[1].content, "note 4");
  ASSERT_EQ(last->documents.size(), 1u);
  EXPECT_EQ(last->documents[0].content, "note 1");
  EXPECT_THAT(beyond->documents, IsEmpty());
}

TEST_P(MemoryStoreTest, MetadataAndTaskTypeRoundTrip) {
  // Nested values of mixed types, null among them, must compare equal after storage.
  nlohmann::json meta{{"path", "src/a.cpp"}, {"tags", {"x", 1, nullptr}}};
  auto doc = store_->save_document("t", "with metadata", meta, std::string("refactor"));
  ASSERT_TRUE(doc);
  auto page = store_->list_documents("t", 10, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->documents.size(), 1u);
  EXPECT_EQ(page->documents[0].metadata, meta);
  EXPECT_EQ(page->documents[0].task_type, "refactor");
  auto hits = store_->search("t", "metadata", 10, 0.5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).fact.metadata, meta);
  // A hit's fact points back at the document that produced it.
  EXPECT_EQ(hits->at(0).fact.document_id, doc->id);
}

TEST_P(MemoryStoreTest, BatchImportSkipsBlankAndDuplicatePrompts) {
  auto live =
      store_->record_event("t", "prompt_submitted", "fix  the\tbuild", std::nullopt, std::nullopt);
  ASSERT_TRUE(live);
  auto counts = store_->import_prompts(
      "t", std::string("cli"),
      {"fix the build", "  ", "", "\u3000", "write docs", "write docs ", "Write docs"});
  ASSERT_TRUE(counts) << counts.error().message();
  // "fix the build" was already recorded (white space differs), "write docs " repeats
  // within the batch; case differs in "Write docs", which is a new prompt.
  EXPECT_EQ(counts->imported, 2);
  // Of the 7 inputs, 5 are skipped ("fix the build", "  ", "", the ideographic space and "write
  // docs "), and "write docs" and "Write docs" are imported.
  EXPECT_EQ(counts->skipped, 5);

  // Another container has none of them yet.
  auto other = store_->import_prompts("u", std::nullopt, {"fix the build"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->imported, 1);

  auto events = store_->events("t", 100);
  ASSERT_TRUE(events);
  // The recorded event plus the two imports, newest first.
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ(events->at(0).content, "Write docs");
  EXPECT_EQ(events->at(0).type, "prompt_submitted");
  EXPECT_EQ(events->at(0).source, "cli");
  EXPECT_EQ(events->at(2).content, "fix  the\tbuild");
  // seq rises with each insert, so the newest event has the largest seq.
  EXPECT_GT(events->at(0).seq, events->at(2).seq);
}

TEST_P(MemoryStoreTest, LargeBatchIsStoredWhole) {
  std::vector<std::string> prompts;
  for (int i = 0; i < 20000; ++i) prompts.push_back("prompt number " + std::to_string(i));
  // This repeats a prompt already in the batch, so it is the one skipped out of 20001.
  prompts.push_back("prompt number 7");
  auto counts = store_->import_prompts("big", std::nullopt, prompts);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->imported, 20000);
  EXPECT_EQ(counts->skipped, 1);
  auto events = store_->events("big", 5);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 5u);
  // The repeat was skipped, so the newest stored event is the last distinct prompt.
  EXPECT_EQ(events->at(0).content, "prompt number 19999");
}

TEST(MemoryText, NormalizeSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  a \t b\n", "a b"},
      {"\u00a0x\u3000y\u2003", "x y"},
      {"no-change", "no-change"},
      {"\xff  \xfe", "\xff \xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_space(c.in), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MemoryStoreTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

}  // namespace
}  // namespace korvo::backend
