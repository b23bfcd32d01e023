#include "store/sqlite_store.h"

#include <sqlite3.h>

namespace store {

// Opens the database file in write-ahead-log mode and creates the tables the
// first time.
Status SqliteStore::open(const std::string& file) {
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) return Status::error(sqlite3_errmsg(db_));
  exec("PRAGMA journal_mode=WAL");
  return exec("CREATE TABLE IF NOT EXISTS documents(id INTEGER PRIMARY KEY, body TEXT)");
}

Status SqliteStore::insert_document(std::string_view body) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db_, "INSERT INTO documents(body) VALUES(?1)", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? Status::ok() : Status::error(sqlite3_errmsg(db_));
}

}  // namespace store
