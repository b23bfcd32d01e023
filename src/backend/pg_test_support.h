// For korvo-backend's tests only: a real PostgreSQL server and a fresh
// database per test. Under CTest the server is started once for the whole
// run (the test-postgres fixture writes its URL to a state file in the build
// directory); a test binary run on its own starts a server of its own with
// the same script and stops it on exit. Where PostgreSQL is not installed
// the tests that need it skip, saying so, except in a CI run (CI=true),
// where they fail: there it must be installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "backend/pg.h"
#include "backend/pg_schema.h"

namespace korvo::backend::testing {

class TestPostgres {
 public:
  // The process-wide server; fails the calling test when none can start
  // (unless missing() says why the test skips).
  static TestPostgres* get() {
    TestPostgres* t = instance();
    if (t->admin_url_.empty()) {
      if (t->missing_.empty()) ADD_FAILURE() << "no PostgreSQL server for the tests (see stderr)";
      return nullptr;
    }
    return t;
  }

  // Why the PostgreSQL tests skip: PostgreSQL is not installed and this is
  // not a CI run; "" when they run.
  static const std::string& missing() { return instance()->missing_; }

  ~TestPostgres() {
    if (!own_state_.empty()) {
      std::string cmd = script() + " stop '" + own_state_ + "' >/dev/null 2>&1";
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
  }

  // A URL for the server's "postgres" database, with superuser rights.
  const std::string& admin_url() const { return admin_url_; }

  // Creates an empty database and gives its URL.
  std::string create_database() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    std::string name = "korvo_test_" + std::to_string(::getpid()) + "_" +
                       std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
    auto conn = PgConn::connect(admin_url_);
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return "";
    }
    if (auto r = conn->exec_script("CREATE DATABASE " + name); !r) {
      ADD_FAILURE() << r.error().message();
      return "";
    }
    return url_of(name);
  }

  // Drops a database made by create_database, ending its sessions first.
  void drop_database(const std::string& url) {
    std::string name = url.substr(url.find('/', url.find('@')) + 1);
    name = name.substr(0, name.find('?'));
    auto conn = PgConn::connect(admin_url_);
    if (!conn) return;
    (void)conn->exec_script("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  }

  std::string url_of(const std::string& database) const {
    std::string url = admin_url_;
    size_t at = url.find("/postgres?");
    return url.substr(0, at) + "/" + database + url.substr(at + std::string("/postgres").size());
  }

 private:
  static TestPostgres* instance() {
    static std::unique_ptr<TestPostgres> t(new TestPostgres());
    return t.get();
  }

  TestPostgres() {
    const char* ci = std::getenv("CI");
    if (std::system((script() + " available").c_str()) != 0 && !(ci && std::string(ci) == "true")) {
      missing_ = "PostgreSQL (initdb, pg_ctl) is not installed: skipped";
      return;
    }
    std::filesystem::path shared = std::filesystem::path(KORVO_BINARY_DIR) / "test-postgres.url";
    if (std::string url = read_url(shared); !url.empty() && PgConn::connect(url)) {
      admin_url_ = url;
      return;
    }
    own_state_ = (std::filesystem::temp_directory_path() /
                  ("korvo-test-postgres-" + std::to_string(::getpid()) + ".url"))
                     .string();
    std::string cmd = script() + " start '" + own_state_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      own_state_.clear();
      return;
    }
    admin_url_ = read_url(own_state_);
  }

  static std::string script() {
    return std::string("'") + KORVO_SOURCE_DIR + "/scripts/test-postgres.sh'";
  }
  static std::string read_url(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string url;
    std::getline(in, url);
    return url;
  }

  std::string admin_url_;
  std::string own_state_;
  std::string missing_;
};

// In a test's SetUp or body: skips the test when missing() says so.
#define KORVO_REQUIRE_POSTGRES()                                                                   \
  do {                                                                                             \
    if (const std::string& why = ::korvo::backend::testing::TestPostgres::missing(); !why.empty()) \
      GTEST_SKIP() << why;                                                                         \
  } while (0)

// The storage engines of korvo-backend, for tests that run on both.
enum class Engine { kSqlite, kPostgres };

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "SQLite" : "PostgreSQL";
}
inline void PrintTo(Engine engine, std::ostream* out) {
  *out << (engine == Engine::kSqlite ? "SQLite" : "PostgreSQL");
}

// A fresh database on the test server, dropped at the end of the test. For
// the SQLite engine there is none and the URL is "".
class TestDatabase {
 public:
  explicit TestDatabase(Engine engine = Engine::kPostgres) {
    if (engine != Engine::kPostgres) return;
    if (auto* pg = TestPostgres::get()) url_ = pg->create_database();
  }
  ~TestDatabase() {
    if (url_.empty()) return;
    if (auto* pg = TestPostgres::get()) pg->drop_database(url_);
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// A pool on `url` with the current schema in place.
inline Result<std::unique_ptr<PgPool>> open_migrated_pool(const std::string& url) {
  auto pool = PgPool::open(url);
  if (!pool) return pool;
  if (auto migrated = migrate_postgres(**pool); !migrated) return fail(migrated.error());
  return pool;
}

}  // namespace korvo::backend::testing
