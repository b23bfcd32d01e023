// A small SQLite layer for korvo-backend: RAII connections, prepared
// statements with bind/step helpers, and a Database that hands out pooled
// connections to readers and serialises writers through one mutex, each write
// in its own transaction. Only prepared statements with bound parameters touch
// data; exec() is for fixed schema text. Database is thread-safe; a Db or Stmt
// belongs to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace korvo::backend {

// A prepared statement. Parameters are numbered from 1, columns from 0.
// Bind calls return the statement so they chain; a bind failure is kept and
// reported by the next step().
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, double value);
  // Text is copied by SQLite (SQLITE_TRANSIENT); embedded NULs are kept.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind_blob(int index, std::string_view bytes);
  // The same without the copy, for large values written once: the bytes
  // must stay as they are until the statement has run, and the parameter
  // must be bound again before the statement runs again.
  Stmt& bind_view(int index, std::string_view text);
  Stmt& bind_blob_view(int index, std::string_view bytes);
  Stmt& bind_null(int index);
  // Binds a C++ pointer for an application-defined SQL function
  // (sqlite3_bind_pointer); `type` must be a string literal.
  Stmt& bind_pointer(int index, void* pointer, const char* type);

  // Runs one step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Clears the bindings and rewinds, so the statement can run again.
  void reset();

  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string_view column_text_view(int column) const;  // valid until the next step/reset
  bool column_is_null(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = SQLITE_OK;
};

// One open connection. Move-only; closes on destruction.
class Db {
 public:
  // Opens (creating if needed) the database file with WAL journaling, a
  // 10-second busy timeout and foreign keys on. ":memory:" opens a private
  // in-memory database.
  static Result<Db> open(const std::filesystem::path& file);

  Db() = default;
  ~Db();
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fixed SQL text (schema, pragmas); never pass outside input here.
  Result<void> exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Begins a transaction on construction (BEGIN IMMEDIATE) and rolls it back on
// destruction unless commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Result<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// Makes (or corrects) `file` and its SQLite companions (-wal, -shm,
// -journal) readable by their owner only. Call before SQLite opens the file:
// SQLite creates the companions with the mode of the database file.
Result<void> make_database_private(const std::filesystem::path& file);

// The database of one data directory: a pool of connections for readers
// (used in parallel under WAL) and one writer connection, used by one write at
// a time. The writer never copies the write-ahead log back into the database
// itself: a checkpoint thread does that beside it, so a long run of writes
// keeps one core for writing. Only when the log outgrows a hard limit (the
// checkpoint thread cannot keep up, or readers hold old snapshots) does a
// commit checkpoint before it returns. Once writes pause, the checkpoint
// thread copies the whole log back and empties its file, so a store that
// took a few uploads does not keep a log many times its own size.
class Database {
 public:
  using ConnectionInit = std::function<Result<void>(Db&)>;

  // Log pages after which the checkpoint thread copies the log back, and the
  // size at which a commit does it itself.
  static constexpr int kCheckpointPages = 4096;
  static constexpr int kMaxLogPages = 65536;
  // Writes that pause this long have their log copied back and emptied.
  static constexpr std::chrono::milliseconds kIdleCheckpoint{500};

  // Opens the file and checks that a first connection works. `init` runs on
  // every new connection (e.g. to register SQL functions).
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file,
                                                ConnectionInit init = nullptr);

  // Runs `fn` with a connection no other thread uses meanwhile. Not in a
  // transaction: wrap multi-statement reads in one if they must agree.
  Result<void> read(const std::function<Result<void>(Db&)>& fn);
  // Runs `fn` inside one transaction, writers one at a time; commits when
  // `fn` succeeds, rolls back when it fails.
  Result<void> write(const std::function<Result<void>(Db&)>& fn);

  const std::filesystem::path& file() const { return file_; }
  const ConnectionInit& connection_init() const { return init_; }

  // Attaches another database file as `schema` (a fixed name) to every
  // reading connection: the idle ones now, new ones when they open. The
  // writer's connection never has it: a write transaction takes the write
  // lock of every file its connection has attached, so it would otherwise
  // wait for (and time out behind) whatever writes the other file. Call it
  // before other threads use this database.
  Result<void> attach(const std::filesystem::path& file, const std::string& schema);

  ~Database();

 private:
  Database(std::filesystem::path file, ConnectionInit init)
      : file_(std::move(file)), init_(std::move(init)) {}
  // A connection from the pool or a new one; `attached`: with the attached
  // files (a reader) or without them (the writer).
  Result<Db> acquire(bool attached = true);
  void release(Db db);
  Result<Db> open_writer();
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void checkpoint_loop();

  std::filesystem::path file_;
  ConnectionInit init_;
  std::mutex pool_mu_;
  std::vector<Db> pool_;
  std::vector<std::pair<std::filesystem::path, std::string>> attached_;  // guarded by pool_mu_
  std::mutex write_mu_;
  std::optional<Db> writer_;  // guarded by write_mu_; opened by the first write

  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_wanted_ = false;  // guarded by checkpoint_mu_
  bool log_written_ = false;        // since the last emptying; guarded by checkpoint_mu_
  std::chrono::steady_clock::time_point last_commit_;  // guarded by checkpoint_mu_
  bool stopping_ = false;                              // guarded by checkpoint_mu_
  std::thread checkpointer_;
};

}  // namespace korvo::backend
