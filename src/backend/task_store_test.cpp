/*
 * Both engines are held to the same expectations through the TaskStore interface. Each case gets
 * its own temporary directory and, for PostgreSQL, a test database, then opens a store through
 * reopen. The helpers create a group, add tasks and list task contents, and record a failure when
 * the store returns an error. Teardown drops the store before the database or pool it refers to,
 * then removes the directory.
 */
#include "backend/task_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "backend/pg_test_support.h"

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;

// Every case runs on both storage engines.
class TaskStoreTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // The directory name carries the process id and the test name, so separate cases and parallel
  // test processes do not share a SQLite file. Any leftover from an earlier run is removed first.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvo-task-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (GetParam() == testing::Engine::kPostgres) KORVO_REQUIRE_POSTGRES();
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Opens the store afresh on the same data, as a restarted process would.
  void reopen() {
    store_.reset();
    db_.reset();
    pool_.reset();
    if (GetParam() == testing::Engine::kPostgres) {
      ASSERT_FALSE(database_.url().empty());
      // The PostgreSQL store expects a migrated schema, so the pool is opened with
      // open_migrated_pool on the same test database each time. Reopening therefore sees the
      // earlier data.
      auto pool = testing::open_migrated_pool(database_.url());
      ASSERT_TRUE(pool) << pool.error().message();
      pool_ = std::move(*pool);
      store_ = TaskStore::open(*pool_);
      return;
    }
    auto db = Database::open(dir_ / "backend.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto store = TaskStore::open(*db_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  TaskGroup group(const std::string& name) {
    auto g = store_->create_group(name, {});
    EXPECT_TRUE(g) << g.error().message();
    return *g;
  }
  // Taking the vector by value lets brace lists of NewTask be passed directly. A nullopt result is
  // reported as a failure, and an empty vector is returned in its place.
  std::vector<Task> add(const std::string& group_id, std::vector<NewTask> tasks) {
    auto added = store_->add_tasks(group_id, tasks);
    EXPECT_TRUE(added) << added.error().message();
    EXPECT_TRUE(added->has_value());
    return added->value_or(std::vector<Task>{});
  }
  std::vector<std::string> contents(const std::optional<std::string>& group_id,
                                    const std::optional<std::string>& status = std::nullopt) {
    auto tasks = store_->list_tasks(group_id, status);
    EXPECT_TRUE(tasks) << tasks.error().message();
    std::vector<std::string> out;
    for (const auto& t : *tasks) out.push_back(t.content);
    return out;
  }

  std::filesystem::path dir_;
  testing::TestDatabase database_{GetParam()};
  std::unique_ptr<PgPool> pool_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<TaskStore> store_;
};

// The non-ASCII name and the SQL-looking name must come back byte for byte. task_count must count
// the two added tasks.
TEST_P(TaskStoreTest, GroupsKeepNameBlobNamesAndCreationOrder) {
  auto a = store_->create_group("Sprint \xC3\xA9", {"b1", "b2"});
  ASSERT_TRUE(a);
  auto b = store_->create_group("'; DROP TABLE tasks; --", {});
  ASSERT_TRUE(b);
  EXPECT_NE(a->id, b->id);
  add(a->id, {{"x", {}, {}}, {"y", {}, {}}});

  auto groups = store_->list_groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "Sprint \xC3\xA9");
  EXPECT_THAT((*groups)[0].blob_names, ElementsAre("b1", "b2"));
  EXPECT_EQ((*groups)[0].task_count, 2);
  EXPECT_EQ((*groups)[1].name, "'; DROP TABLE tasks; --");
  EXPECT_EQ((*groups)[1].task_count, 0);
}

TEST_P(TaskStoreTest, TasksOrderBySortOrderThenCreation) {
  auto g = group("g");
  // No sort order: after everything added before. Equal orders keep the
  // order in which they were added; negative orders come first.
  auto first = add(g.id, {{"a", {}, {}}, {"b", {}, {}}, {"c", "done", 1}, {"d", {}, -5}});
  // Trace: a and b have no order and get 1 and 2, counting up from 0 in the empty group. c is 1
  // and d is -5, so neither raises the highest above 2, and e in the next call gets 3. The listing
  // is then d(-5), a(1), c(1, added later), b(2), e(3).
  EXPECT_EQ(first[0].sort_order, 1);
  EXPECT_EQ(first[1].sort_order, 2);
  EXPECT_EQ(first[2].status, "done");
  EXPECT_EQ(first[0].status, "pending");
  add(g.id, {{"e", {}, {}}});
  EXPECT_THAT(contents(g.id), ElementsAre("d", "a", "c", "b", "e"));

  // The highest order saturates instead of overflowing.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // top takes the largest int64. after-top, which has no order, also gets that largest value
  // instead of wrapping to a negative, and it lists after top because it was created later.
  auto high = add(g.id, {{"top", {}, max}, {"after-top", {}, {}}});
  EXPECT_EQ(high[1].sort_order, max);
  EXPECT_THAT(contents(g.id), ElementsAre("d", "a", "c", "b", "e", "top", "after-top"));
}

TEST_P(TaskStoreTest, AddToUnknownGroupAddsNothing) {
  auto g = group("g");
  // A missing group is a successful call with no value, not an error, and no task is written
  // anywhere.
  auto added = store_->add_tasks("no-such-group", {{"x", {}, {}}});
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->has_value());
  EXPECT_TRUE(contents(std::nullopt).empty());
}

TEST_P(TaskStoreTest, UpdateChangesOnlyTheGivenFields) {
  auto g = group("g");
  auto t = add(g.id, {{"write docs", {}, 3}, {"other", {}, 4}});

  auto u = store_->update_task(t[0].id, TaskChange{{}, "in_progress", {}});
  ASSERT_TRUE(u && u->has_value());
  EXPECT_EQ((*u)->content, "write docs");
  EXPECT_EQ((*u)->status, "in_progress");
  EXPECT_EQ((*u)->sort_order, 3);

  // Raising the order from 3 to 9 moves this task after other, whose order is 4.
  u = store_->update_task(t[0].id, TaskChange{"write better docs", {}, 9});
  ASSERT_TRUE(u && u->has_value());
  EXPECT_EQ((*u)->content, "write better docs");
  EXPECT_EQ((*u)->status, "in_progress");
  EXPECT_THAT(contents(g.id), ElementsAre("other", "write better docs"));

  auto missing = store_->update_task("nope", TaskChange{"x", {}, {}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The other task is untouched.
  EXPECT_THAT(contents(g.id, "pending"), ElementsAre("other"));
}

TEST_P(TaskStoreTest, ListFiltersByGroupAndStatus) {
  auto g1 = group("one");
  auto g2 = group("two");
  add(g2.id, {{"g2-pending", {}, {}}, {"g2-done", "done", {}}});
  add(g1.id, {{"g1-done", "done", {}}, {"g1-pending", {}, {}}});

  // g2's tasks were added first, yet the list without a group follows group creation order, g1
  // before g2. Within each group, tasks follow the orders 1 then 2 given to unsorted tasks.
  EXPECT_THAT(contents(std::nullopt),
              ElementsAre("g1-done", "g1-pending", "g2-pending", "g2-done"));
  EXPECT_THAT(contents(g2.id), ElementsAre("g2-pending", "g2-done"));
  EXPECT_THAT(contents(std::nullopt, "done"), ElementsAre("g1-done", "g2-done"));
  EXPECT_THAT(contents(g1.id, "pending"), ElementsAre("g1-pending"));
  EXPECT_TRUE(contents("unknown").empty());
}

TEST_P(TaskStoreTest, DeletingAGroupDeletesOnlyItsTasks) {
  auto g1 = group("one");
  auto g2 = group("two");
  add(g1.id, {{"a", {}, {}}, {"b", {}, {}}});
  add(g2.id, {{"c", {}, {}}});

  auto deleted = store_->delete_group(g1.id);
  ASSERT_TRUE(deleted && deleted->has_value());
  EXPECT_EQ((*deleted)->task_count, 2);
  EXPECT_THAT(contents(std::nullopt), ElementsAre("c"));
  auto again = store_->delete_group(g1.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto exists = store_->group_exists(g2.id);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
}

TEST_P(TaskStoreTest, DeleteTaskMatchesTheWholeIdOnly) {
  auto g = group("g");
  auto t = add(g.id, {{"keep", {}, {}}, {"drop", {}, {}}});
  // Ids that look like patterns or SQL match nothing.
  const std::vector<std::string> near_misses = {"%", "' OR '1'='1", t[1].id.substr(0, 8),
                                                t[1].id + "/..", ""};
  // Each near miss must return not-found: a LIKE wildcard, a quoted SQL fragment, a prefix of the
  // real id, the real id with a suffix, and the empty string.
  for (const auto& id : near_misses) {
    SCOPED_TRACE(id);
    auto r = store_->delete_task(id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  auto r = store_->delete_task(t[1].id);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->content, "drop");
  EXPECT_THAT(contents(g.id), ElementsAre("keep"));
}

TEST_P(TaskStoreTest, DataSurvivesReopening) {
  auto g = group("persist");
  add(g.id, {{"t", {}, {}}});
  // reopen keeps the directory and the test database, so this checks that the data is read back
  // from storage rather than from the dropped store.
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_THAT(contents(g.id), ElementsAre("t"));
}

INSTANTIATE_TEST_SUITE_P(Engines, TaskStoreTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

}  // namespace
}  // namespace korvo::backend
