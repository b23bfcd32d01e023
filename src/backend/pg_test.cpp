// The PostgreSQL engine against a real server: the connection layer, the
// schema versions, and several korvo-backend servers sharing one database.
#include "backend/pg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "backend/cli.h"
#include "backend/pg_schema.h"
#include "backend/pg_test_support.h"
#include "backend/test_support.h"
#include "testing/env.h"

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

std::unique_ptr<PgPool> open_pool(const std::string& url) {
  auto pool = PgPool::open(url);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? std::move(*pool) : nullptr;
}

TEST(PgUrl, PasswordsAreFoundAndRedacted) {
  struct Case {
    const char* url;
    bool has_password;
    const char* redacted;
  } cases[] = {
      {"postgresql://db.example/korvo", false, "postgresql://db.example/korvo"},
      {"postgresql://alice@db.example:5433/korvo", false,
       "postgresql://alice@db.example:5433/korvo"},
      {"postgresql://alice:s3cret@db.example/korvo", true,
       "postgresql://alice:***@db.example/korvo"},
      {"postgres://alice:p@ss@db.example/korvo?sslmode=require", true,
       "postgres://alice:***@db.example/korvo?sslmode=require"},
      {"postgresql://alice@db.example/korvo?sslmode=require&password=s3cret", true,
       "postgresql://alice@db.example/korvo?sslmode=require&password=***"},
      {"postgresql://alice:a@db.example/korvo?password=b&sslmode=require&%70assword=c", true,
       "postgresql://alice:***@db.example/korvo?password=***&sslmode=require&%70assword=***"},
      {"postgresql://db.example/korvo?passwordless=1&application_name=password", false,
       "postgresql://db.example/korvo?passwordless=1&application_name=password"},
      {"postgresql:///korvo?host=/run/postgresql", false,
       "postgresql:///korvo?host=/run/postgresql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_has_password(c.url), c.has_password);
    EXPECT_EQ(redact_postgres_url(c.url), c.redacted);
  }
  EXPECT_TRUE(is_postgres_url("postgres://h/db"));
  EXPECT_FALSE(is_postgres_url("mysql://h/db"));
  EXPECT_FALSE(is_postgres_url("/var/lib/korvo.sqlite3"));
}

TEST(PgUrl, DatabaseComesFromTheOptionOrTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // KORVO_BACKEND_DATABASE, nullptr for unset
    std::optional<std::string> url;
    const char* error;
  } cases[] = {
      {{}, nullptr, "", nullptr},
      {{}, "  ", "", nullptr},
      {{}, "postgresql://u:pw@h/db", "postgresql://u:pw@h/db", nullptr},
      {{"--database", "postgresql://u@h/db"},
       "postgresql://other/db",
       "postgresql://u@h/db",
       nullptr},
      {{"--database=postgres://h/db"}, nullptr, "postgres://h/db", nullptr},
      {{}, "sqlite:///tmp/x", std::nullopt, "KORVO_BACKEND_DATABASE: expected a postgresql:// URL"},
      {{"--database", "h/db"}, nullptr, std::nullopt, "--database: expected a postgresql:// URL"},
      {{"--database", "postgresql://u:pw@h/db"},
       nullptr,
       std::nullopt,
       "--database: the URL holds a password"},
      {{"--database", "postgresql://h/db?password=pw"},
       nullptr,
       std::nullopt,
       "--database: the URL holds a password"},
      {{"--database"}, nullptr, std::nullopt, "--database needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : c.url->c_str());
    ScopedEnv env("KORVO_BACKEND_DATABASE", c.env);
    auto options = parse_args(c.args);
    Result<std::string> url = options ? resolve_database(*options) : fail(options.error());
    if (c.url) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, *c.url);
    } else {
      ASSERT_FALSE(url);
      EXPECT_THAT(url.error().message(), HasSubstr(c.error));
      EXPECT_THAT(url.error().message(), Not(HasSubstr("pw")));
    }
  }
}

TEST(PgConnection, ParametersTravelVerbatim) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  auto pool = open_pool(db.url());
  ASSERT_TRUE(pool);
  const std::vector<std::string> texts = {
      "plain",           "",     "with \"quotes\"",      "back\\slash",
      "comma, {braces}", "NULL", "'); DROP TABLE x; --", "ünïcødé ✓ 𝄞",
      "line\nbreak\ttab"};
  auto r = pool->read([&](PgConn& conn) -> Result<void> {
    for (const auto& t : texts) {
      auto row = conn.query("SELECT $1::text, length($1::text)", {t});
      if (!row) return fail(row.error());
      EXPECT_EQ(row->text(0, 0), t);
    }
    auto rows = conn.query("SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n",
                           {pg_text_array(texts)});
    if (!rows) return fail(rows.error());
    EXPECT_EQ(rows->rows(), static_cast<int>(texts.size()));
    for (int i = 0; i < rows->rows(); ++i) {
      EXPECT_FALSE(rows->is_null(i, 0));
      EXPECT_EQ(rows->text(i, 0), texts[static_cast<size_t>(i)]);
    }
    auto null = conn.query("SELECT $1::text IS NULL, $2::bigint + 1, $3::float8 * 2",
                           {std::nullopt, int64_t{9007199254740993}, 0.25});
    if (!null) return fail(null.error());
    EXPECT_EQ(null->text(0, 0), "t");
    EXPECT_EQ(null->int64(0, 1), 9007199254740994);
    EXPECT_DOUBLE_EQ(null->number(0, 2), 0.5);

    // Arrays in binary form: every byte, numbers and flags as they are.
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::vector<std::string> blobs = {every_byte, "", "{\"x\",NULL}"};
    const std::vector<int64_t> numbers = {INT64_MIN, -1, 9007199254740993};
    PgBinaryArray b(PgBinaryArray::kBytea), n(PgBinaryArray::kInt8), f(PgBinaryArray::kBool);
    for (size_t i = 0; i < blobs.size(); ++i) {
      b.add_bytes(blobs[i]);
      n.add_int64(numbers[i]);
      f.add_bool(i == 1);
    }
    auto arrays = conn.query_binary(
        "SELECT b, n, f FROM unnest($1::bytea[], $2::bigint[], $3::boolean[]) "
        "WITH ORDINALITY AS u(b, n, f, i) ORDER BY i",
        {b.param(), n.param(), f.param()});
    if (!arrays) return fail(arrays.error());
    EXPECT_EQ(arrays->rows(), 3);
    for (int i = 0; i < arrays->rows(); ++i) {
      EXPECT_EQ(arrays->bytes(i, 0), blobs[static_cast<size_t>(i)]);
      EXPECT_EQ(arrays->int64(i, 1), numbers[static_cast<size_t>(i)]);
      EXPECT_EQ(arrays->boolean(i, 2), i == 1);
    }
    auto empty = conn.query("SELECT cardinality($1::bytea[])",
                            {PgBinaryArray(PgBinaryArray::kBytea).param()});
    if (!empty) return fail(empty.error());
    EXPECT_EQ(empty->text(0, 0), "0");
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();

  // PostgreSQL text cannot hold NUL: refused before it reaches the server.
  auto nul = pool->read([](PgConn& conn) -> Result<void> {
    auto row = conn.query("SELECT $1::text", {std::string("a\0b", 3)});
    if (!row) return fail(row.error());
    return {};
  });
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().message(), HasSubstr("NUL character"));
}

TEST(PgConnection, ABadUrlOrServerIsAClearError) {
  KORVO_REQUIRE_POSTGRES();
  auto missing = PgPool::open("postgresql://korvo@/nosuchdb?host=/nonexistent-korvo-dir");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("cannot connect to PostgreSQL at"));
  auto* pg = testing::TestPostgres::get();
  ASSERT_TRUE(pg);
  auto no_db = PgPool::open(pg->url_of("korvo_no_such_database"));
  ASSERT_FALSE(no_db);
  EXPECT_THAT(no_db.error().message(), HasSubstr("korvo_no_such_database"));
}

TEST(PgConnection, PooledConnectionsClosedByTheServerAreReplaced) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  auto pool = open_pool(db.url());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(migrate_postgres(*pool));
  auto store = TaskStore::open(*pool);
  ASSERT_TRUE(store->create_group("before", {}));
  // The server ends every session of the database (as a restart would).
  auto admin = PgConn::connect(testing::TestPostgres::get()->admin_url());
  ASSERT_TRUE(admin);
  std::string name = db.url().substr(db.url().find("@/") + 2);
  name = name.substr(0, name.find('?'));
  auto killed = admin->query(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1", {name});
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_GE(killed->int64(0, 0), 1);

  auto written = store->create_group("after", {});
  ASSERT_TRUE(written) << written.error().message();
  auto groups = store->list_groups();
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(groups->at(1).name, "after");
}

TEST(PgSchema, CreatedOnceEvenWhenProcessesStartTogether) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  auto pool = open_pool(db.url());
  ASSERT_TRUE(pool);
  auto before = postgres_schema_version(*pool);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, 0);

  // Four processes' worth of pools migrating the same empty database at once.
  std::vector<std::unique_ptr<PgPool>> pools;
  for (int i = 0; i < 4; ++i) pools.push_back(open_pool(db.url()));
  std::vector<Result<void>> results(pools.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pools.size(); ++i)
    threads.emplace_back([&, i] { results[i] = migrate_postgres(*pools[i]); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();

  auto after = postgres_schema_version(*pool);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, kPgSchemaVersion);
  // Migrating again changes nothing and keeps the data.
  auto store = TaskStore::open(*pool);
  ASSERT_TRUE(store->create_group("kept", {"b1"}));
  ASSERT_TRUE(migrate_postgres(*pool));
  auto groups = store->list_groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->at(0).blob_names, std::vector<std::string>{"b1"});
}

TEST(PgSchema, ANewerDatabaseIsRefusedAndLeftAlone) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  auto pool = open_pool(db.url());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(migrate_postgres(*pool));
  auto bumped = pool->write([](PgConn& conn) -> Result<void> {
    auto r = conn.query("UPDATE korvo_schema SET version = $1", {kPgSchemaVersion + 1});
    if (!r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(bumped) << bumped.error().message();

  auto refused = migrate_postgres(*pool);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("schema version " + std::to_string(kPgSchemaVersion + 1) +
                        ", newer than this korvo-backend understands"));
  auto version = postgres_schema_version(*pool);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kPgSchemaVersion + 1);

  testing::TempDir dir;
  ServerOptions options;
  options.data_dir = dir.path();
  options.token = testing::kToken;
  options.database = db.url();
  auto server = BackendServer::create(options);
  ASSERT_FALSE(server);
  EXPECT_THAT(server.error().message(), HasSubstr("newer than this korvo-backend understands"));
}

// With PostgreSQL, blobs, memories and tasks all live there: a blob
// uploaded is retrieved, and the SQLite file holds no blob, memory or task
// table.
TEST(PgEngine, EverythingLivesInPostgres) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  testing::TempDir dir;
  std::string name;
  {
    testing::RunningServer server(dir.path(), FrontLimits{}, false, db.url());
    EXPECT_THAT(server.server().storage_note(),
                HasSubstr("blobs, code retrieval, memories, Taste events and tasks in PostgreSQL "
                          "postgresql://"));
    json upload = {
        {"blobs", {{{"path", "src/parse.cpp"}, {"content", "int parseHttpRequest();\n"}}}}};
    auto [uploaded, names] = server.post("/batch-upload", upload.dump());
    ASSERT_EQ(uploaded, 200) << names;
    name = names["blob_names"][0];
    json ask = {
        {"information_request", "parse http request"},
        {"blobs",
         {{"checkpoint_id", nullptr}, {"added_blobs", {name}}, {"deleted_blobs", json::array()}}},
        {"dialog", json::array()}};
    auto [asked, answer] = server.post("/agents/codebase-retrieval", ask.dump());
    ASSERT_EQ(asked, 200) << answer;
    EXPECT_THAT(answer["formatted_retrieval"].get<std::string>(), HasSubstr("parseHttpRequest"));
    auto [saved, doc] =
        server.post("/v3/documents", json{{"content", "kept in PostgreSQL"}}.dump());
    ASSERT_EQ(saved, 200) << doc;
    auto [grouped, group] = server.post("/v1/task-groups", json{{"name", "g"}}.dump());
    ASSERT_EQ(grouped, 200) << group;
  }
  auto local = Database::open(dir.path() / "korvo-backend.sqlite3");
  ASSERT_TRUE(local) << local.error().message();
  std::vector<std::string> tables;
  auto read = (*local)->read([&](Db& conn) -> Result<void> {
    auto s = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND "
        "(name LIKE 'memory%' OR name LIKE 'task%' OR name LIKE 'blob%' OR name LIKE "
        "'posting%')");
    if (!s) return fail(s.error());
    for (;;) {
      auto row = s->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      tables.push_back(s->column_text(0));
    }
    return {};
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_THAT(tables, ::testing::IsEmpty());
  auto pool = open_pool(db.url());
  ASSERT_TRUE(pool);
  auto groups = TaskStore::open(*pool)->list_groups();
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(groups->size(), 1u);
  auto blobs = BlobStore::open(*pool);
  ASSERT_TRUE(blobs) << blobs.error().message();
  EXPECT_TRUE((*blobs)->find(name));
}

// Two korvo-backend servers over one database, as two processes on two
// machines would run.
class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override { KORVO_REQUIRE_POSTGRES(); }
  std::pair<int, json> post(const testing::RunningServer& s, const std::string& path,
                            const json& body) {
    return s.post(path, body.dump());
  }

  testing::TestDatabase db_;
  testing::TempDir dir_a_, dir_b_;
  std::unique_ptr<testing::RunningServer> a_ =
      std::make_unique<testing::RunningServer>(dir_a_.path(), FrontLimits{}, false, db_.url());
  std::unique_ptr<testing::RunningServer> b_ =
      std::make_unique<testing::RunningServer>(dir_b_.path(), FrontLimits{}, false, db_.url());
};

// A blob uploaded through one server is retrieved through the other, which
// no longer names it missing.
TEST_F(SharedStore, BlobsUploadedThroughOneAreRetrievedThroughTheOther) {
  json upload = {
      {"blobs", {{{"path", "net/dial.go"}, {"content", "func dialTimeoutConn() {}\n"}}}}};
  auto [uploaded, names] = post(*a_, "/batch-upload", upload);
  ASSERT_EQ(uploaded, 200) << names;
  std::string name = names["blob_names"][0];
  json ask = {{"information_request", "dial timeout conn"},
              {"blobs", {{"added_blobs", {name}}, {"deleted_blobs", json::array()}}}};
  auto [asked, answer] = post(*b_, "/agents/codebase-retrieval", ask);
  ASSERT_EQ(asked, 200) << answer;
  EXPECT_THAT(answer["formatted_retrieval"].get<std::string>(),
              HasSubstr("Path: net/dial.go (lines 1-1)\nfunc dialTimeoutConn() {}"));
  EXPECT_EQ(answer["missing_blobs"], json::array());
  // The same upload through the other server: the same name, stored once.
  auto [again, names_b] = post(*b_, "/batch-upload", upload);
  ASSERT_EQ(again, 200) << names_b;
  EXPECT_EQ(names_b["blob_names"], names["blob_names"]);
}

TEST_F(SharedStore, WhatOneServerWritesTheOtherReads) {
  auto [created, group] = post(*a_, "/v1/task-groups", {{"name", "shared"}});
  ASSERT_EQ(created, 200) << group;
  std::string id = group["group"]["id"];
  auto [added, tasks] =
      post(*b_, "/v1/tasks", {{"group_id", id}, {"tasks", {{{"content", "from b"}}}}});
  ASSERT_EQ(added, 200) << tasks;
  auto [listed, list] = post(*a_, "/v1/tasks/list", {{"group_id", id}});
  ASSERT_EQ(listed, 200) << list;
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["content"], "from b");

  auto [saved, doc] = post(*a_, "/v3/documents",
                           {{"content", "Prefer parseHTTPRequest"}, {"containerTag", "team"}});
  ASSERT_EQ(saved, 200) << doc;
  auto [searched, hits] =
      post(*b_, "/v4/search", {{"q", "http request"}, {"containerTag", "team"}});
  ASSERT_EQ(searched, 200) << hits;
  EXPECT_THAT(hits.dump(), HasSubstr("Prefer parseHTTPRequest"));
}

TEST_F(SharedStore, ConcurrentImportsOfOnePromptCountItOnce) {
  // Both servers import the same prompts at once, several times over.
  std::vector<std::string> prompts;
  for (int i = 0; i < 30; ++i) prompts.push_back("prompt number " + std::to_string(i));
  json body = {{"containerTag", "team"}, {"prompts", prompts}};
  std::vector<std::thread> threads;
  std::vector<std::pair<int, json>> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = post(i % 2 ? *a_ : *b_, "/v4/learning/batch", body); });
  }
  for (auto& t : threads) t.join();
  int64_t imported = 0, skipped = 0;
  for (const auto& [status, answer] : answers) {
    ASSERT_EQ(status, 200) << answer;
    imported += answer["importedEvents"].get<int64_t>();
    skipped += answer["skippedEvents"].get<int64_t>();
  }
  EXPECT_EQ(imported, 30);
  EXPECT_EQ(skipped, 30 * 5);
}

TEST_F(SharedStore, ConcurrentWritesThroughBothServersAreSerialised) {
  auto [created, group] = post(*a_, "/v1/task-groups", {{"name", "busy"}});
  ASSERT_EQ(created, 200) << group;
  std::string id = group["group"]["id"];
  for (int i = 0; i < 4; ++i) {
    auto [saved, doc] = post(i % 2 ? *a_ : *b_, "/v3/documents",
                             {{"content", "the same fact"}, {"containerTag", "team"}});
    ASSERT_EQ(saved, 200) << doc;
  }
  // Both servers append tasks to one group, and forget the same facts, at
  // the same time.
  constexpr int kRequests = 8, kTasksEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> added(kRequests), forgotten(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      const auto& server = i % 2 ? *a_ : *b_;
      json tasks = json::array();
      for (int t = 0; t < kTasksEach; ++t)
        tasks.push_back({{"content", std::to_string(i) + "." + std::to_string(t)}});
      added[i] = post(server, "/v1/tasks", {{"group_id", id}, {"tasks", tasks}}).first;
      auto res = server.client()->Delete(
          "/v4/memories", json{{"content", "the same fact"}, {"containerTag", "team"}}.dump(),
          "application/json");
      forgotten[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(added, ::testing::Each(200));
  // One request forgets all four facts; every other finds none.
  EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), 200), 1);
  EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), 404), kRequests - 1);

  auto [listed, list] = post(*b_, "/v1/tasks/list", {{"group_id", id}});
  ASSERT_EQ(listed, 200) << list;
  ASSERT_EQ(list["tasks"].size(), static_cast<size_t>(kRequests * kTasksEach));
  // Each request's tasks were placed after every earlier request's: the
  // sort orders are 1..40 without a gap or a repeat, and a request's tasks
  // stay together in their order.
  std::vector<int64_t> orders;
  for (const auto& t : list["tasks"]) orders.push_back(t["sort_order"].get<int64_t>());
  for (size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i], static_cast<int64_t>(i) + 1);
  for (size_t i = 0; i < orders.size(); i += kTasksEach) {
    std::string first = list["tasks"][i]["content"];
    std::string request = first.substr(0, first.find('.'));
    for (int t = 0; t < kTasksEach; ++t)
      EXPECT_EQ(list["tasks"][i + t]["content"], request + "." + std::to_string(t));
  }
  auto [searched, hits] = post(*a_, "/v4/search", {{"q", "same fact"}, {"containerTag", "team"}});
  ASSERT_EQ(searched, 200) << hits;
  EXPECT_EQ(hits["total"], 0);
}

TEST_F(SharedStore, RestartingAServerLosesNothing) {
  auto [created, group] = post(*a_, "/v1/task-groups", {{"name", "durable"}});
  ASSERT_EQ(created, 200) << group;
  auto [saved, doc] =
      post(*a_, "/v3/documents",
           {{"content", "remember the release checklist"}, {"containerTag", "team"}});
  ASSERT_EQ(saved, 200) << doc;
  a_.reset();
  b_.reset();
  a_ = std::make_unique<testing::RunningServer>(dir_a_.path(), FrontLimits{}, false, db_.url());
  auto [listed, groups] = post(*a_, "/v1/task-groups/list", json::object());
  ASSERT_EQ(listed, 200) << groups;
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["name"], "durable");
  auto [searched, hits] =
      post(*a_, "/v4/search", {{"q", "release checklist"}, {"containerTag", "team"}});
  ASSERT_EQ(searched, 200) << hits;
  EXPECT_THAT(hits.dump(), HasSubstr("remember the release checklist"));
}

}  // namespace
}  // namespace korvo::backend
