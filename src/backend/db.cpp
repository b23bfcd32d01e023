/*
 * Wraps SQLite in four layers. Stmt owns one prepared statement and holds the first bind failure
 * until step reports it. Db owns a connection set up for WAL. Transaction rolls back unless commit
 * succeeds. Database pools reader connections for read(), sends every write through a single
 * lazily opened writer connection inside BEGIN IMMEDIATE, and, from the writer's commit hook,
 * starts and wakes a background thread that checkpoints the log. checkpoint_mu_ guards the state
 * that on_commit and checkpoint_loop share: log_written_, last_commit_, checkpoint_wanted_ and
 * stopping_.
 */
#include "backend/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace korvo::backend {
namespace {

Error sqlite_error(sqlite3* db, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  // A null handle means sqlite3_open_v2 could not allocate a connection, so there is no message to
  // read from it.
  msg += db ? sqlite3_errmsg(db) : "out of memory";
  return Error(std::move(msg));
}

Result<void> attach_to(Db& db, const std::filesystem::path& file, const std::string& schema) {
  // ATTACH cannot bind a schema name, so the schema is spliced into the SQL as text; only the file
  // name goes through a parameter.
  auto stmt = db.prepare("ATTACH DATABASE ?1 AS " + schema);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, file.string()).run(); !r) {
    return fail(r.error().wrap("attaching " + file.string()));
  }
  return {};
}

}  // namespace

// ---- Stmt ----

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement this object held is finalized before the other's is taken, so it does not
    // leak.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failing code is kept. Binding goes on chaining, and step reports the failure
  // without executing.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_view(int index, std::string_view text) {
  // SQLITE_STATIC means no copy: the caller must keep the bytes alive until the statement is
  // reset, rebound or finalized.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_blob_view(int index, std::string_view bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_pointer(int index, void* pointer, const char* type) {
  // A null destructor means SQLite never frees the pointer. The type string must match the one the
  // reading side asks for.
  int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  // A failed bind is reported here, before any step, so the statement never runs with a parameter
  // missing.
  if (bind_error_ != SQLITE_OK) {
    return fail(std::string("binding a parameter: ") + sqlite3_errstr(bind_error_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, "sqlite step"));
}

Result<void> Stmt::run() {
  // Steps until SQLITE_DONE and discards any rows, so it suits statements whose rows are not
  // needed.
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings after the reset sets every parameter back to NULL and drops pointers to
  // views bound with SQLITE_STATIC. Clearing bind_error_ lets the statement be reused.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

int64_t Stmt::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Stmt::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Stmt::column_text_view(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // A NULL column gives an empty view. The view is valid only until the next step, reset or
  // finalize.
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::string Stmt::column_text(int column) const { return std::string(column_text_view(column)); }

bool Stmt::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- Db ----

Result<Db> Db::open(const std::filesystem::path& file) {
  // No memory statistics (nothing reads them): keeping them takes a
  // process-wide mutex on every allocation SQLite makes, on every thread.
  // Possible only before SQLite's first use; later it stays as it is.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection unserialized, so each Db must be used by one thread at a time.
  // The pool and write_mu_ keep it that way.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);  // closes even when opening failed
  if (rc != SQLITE_OK) return fail(sqlite_error(raw, "opening " + file.string()));
  sqlite3_extended_result_codes(raw, 1);
  // A locked database is retried for up to 10 s before SQLITE_BUSY is returned.
  sqlite3_busy_timeout(raw, 10000);
  // WAL: readers never block the writer; NORMAL sync is durable across
  // application crashes, which is what a local cache of blobs needs.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA foreign_keys=ON", "PRAGMA temp_store=MEMORY"}) {
    if (auto r = db.exec(pragma); !r) return fail(r.error().wrap("opening " + file.string()));
  }
  return db;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<void> Db::exec(std::string_view sql) {
  // Copied for the NUL terminator. sqlite3_exec runs every statement in the text.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = "sqlite exec: ";
    msg += err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the view needs no terminator. Only the first statement in sql is
  // compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, "sqlite prepare"));
  }
  return Stmt(db_, stmt);
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  // IMMEDIATE takes the write lock at BEGIN, so a busy wait happens here rather than partway
  // through fn.
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error().wrap("begin transaction"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Runs only when commit did not succeed. Its result is ignored.
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("commit: transaction already finished");
  auto r = db_->exec("COMMIT");
  if (!r) return fail(r.error().wrap("commit"));
  // Clearing db_ turns off the destructor's rollback. A failed COMMIT leaves db_ set, so that
  // transaction still rolls back.
  db_ = nullptr;
  return {};
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file,
                                                 ConnectionInit init) {
  std::unique_ptr<Database> database(new Database(file, std::move(init)));
  // One connection is opened and set up eagerly so a bad file or a failing init is reported at
  // open, then parked in the pool.
  auto first = database->acquire();
  if (!first) return fail(first.error());
  database->release(std::move(*first));
  return database;
}

Result<Db> Database::acquire(bool attached) {
  // The pool is used only for attached connections. The writer passes false and always gets a
  // fresh connection without the attached files.
  if (attached) {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      Db db = std::move(pool_.back());
      pool_.pop_back();
      return db;
    }
  }
  auto db = Db::open(file_);
  if (!db) return fail(db.error());
  if (init_) {
    if (auto r = init_(*db); !r) return fail(r.error().wrap("setting up a connection"));
  }
  if (!attached) return db;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  {
    std::lock_guard lock(pool_mu_);
    // The list is copied under the lock, and ATTACH runs outside it so slow file opens do not
    // block other acquires.
    files = attached_;
  }
  for (const auto& [file, schema] : files) {
    if (auto r = attach_to(*db, file, schema); !r) return fail(r.error());
  }
  return db;
}

Result<void> Database::attach(const std::filesystem::path& file, const std::string& schema) {
  // Idle pooled connections are attached now; the recorded pair makes every later connection from
  // acquire attach it too.
  std::lock_guard lock(pool_mu_);
  for (Db& db : pool_) {
    if (auto r = attach_to(db, file, schema); !r) return r;
  }
  attached_.emplace_back(file, schema);
  return {};
}

void Database::release(Db db) {
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(db));
}

Result<void> Database::read(const std::function<Result<void>(Db&)>& fn) {
  // The connection goes back to the pool whether fn succeeds or fails. No transaction is opened
  // here.
  auto db = acquire();
  if (!db) return fail(db.error());
  Result<void> result = fn(*db);
  release(std::move(*db));
  return result;
}

Result<Db> Database::open_writer() {
  auto db = acquire(false);
  if (!db) return fail(db.error());
  // Merging index segments rereads what recent writes left; a larger cache
  // keeps those pages in memory (this connection only: readers keep the
  // default).
  if (auto r = db->exec("PRAGMA cache_size=-65536"); !r) return fail(r.error());
  // The log file is cut back to this size when it starts over.
  if (auto r = db->exec("PRAGMA journal_size_limit=33554432"); !r) return fail(r.error());
  // Replaces the automatic checkpoint of every 1000 pages.
  sqlite3_wal_hook(db->handle(), &Database::on_commit, this);
  return db;
}

int Database::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  // SQLite calls this after each commit on the writer, with the number of pages now in that
  // schema's log.
  auto* database = static_cast<Database*>(self);
  if (std::string_view(schema) != "main") return SQLITE_OK;  // attached files have their own
  if (pages >= kMaxLogPages) {
    // Best effort: a reader on an old snapshot may keep part of the log.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  std::lock_guard lock(database->checkpoint_mu_);
  // The checkpoint thread starts at the first commit, so a Database that is only read never starts
  // one.
  if (!database->checkpointer_.joinable()) {
    database->checkpointer_ = std::thread([database] { database->checkpoint_loop(); });
  }
  database->log_written_ = true;
  database->last_commit_ = std::chrono::steady_clock::now();
  // A full log asks for a PASSIVE checkpoint at once. Smaller logs wait for writes to pause.
  if (pages >= kCheckpointPages) database->checkpoint_wanted_ = true;
  database->checkpoint_cv_.notify_one();
  return SQLITE_OK;
}

void Database::checkpoint_loop() {
  std::optional<Db> conn;
  std::unique_lock lock(checkpoint_mu_);
  for (;;) {
    // Woken by a full log, or by any commit: then it waits for writes to
    // pause before emptying the log.
    bool idle = false;
    while (!stopping_ && !checkpoint_wanted_) {
      if (!log_written_) {
        checkpoint_cv_.wait(lock);
        continue;
      }
      // Each commit moves last_commit_ forward, so quiet_at recedes while writes continue, and
      // TRUNCATE runs only after a full kIdleCheckpoint without commits.
      auto quiet_at = last_commit_ + kIdleCheckpoint;
      if (std::chrono::steady_clock::now() >= quiet_at) {
        idle = true;
        break;
      }
      checkpoint_cv_.wait_until(lock, quiet_at);
    }
    if (stopping_) return;
    checkpoint_wanted_ = false;
    // With the log emptied, the next wait sleeps until a commit instead of timing out.
    if (idle) log_written_ = false;
    lock.unlock();
    if (!conn) {
      // The thread keeps its own connection. If opening fails, rc stays SQLITE_CANTOPEN and the
      // open is tried again on the next round.
      if (auto db = Db::open(file_)) conn = std::move(*db);
    }
    // PASSIVE: copies what no reader still needs and never waits for the
    // writer, which keeps appending meanwhile. A failure (busy, I/O) is
    // retried at the next request; the log stays valid either way.
    // TRUNCATE, once writes pause: copies everything and cuts the log file
    // to nothing; it waits (the busy timeout) for readers to finish and
    // holds a writer that comes meanwhile until it is done.
    int rc = SQLITE_CANTOPEN;
    if (conn) {
      rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr,
                                     idle ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     nullptr, nullptr);
    }
    lock.lock();
    // A failed TRUNCATE marks the log written again so it is retried after the next pause, unless
    // a commit has already done that.
    if (idle && rc != SQLITE_OK && !log_written_) {
      log_written_ = true;  // tried again after the next pause
      last_commit_ = std::chrono::steady_clock::now();
    }
  }
}

Database::~Database() {
  {
    std::lock_guard lock(checkpoint_mu_);
    // Set under the lock so the loop sees it as soon as it wakes. The join then waits for a
    // running checkpoint to end.
    stopping_ = true;
    checkpoint_cv_.notify_one();
  }
  if (checkpointer_.joinable()) checkpointer_.join();
}

Result<void> Database::write(const std::function<Result<void>(Db&)>& fn) {
  // write_mu_ lets one caller at a time use the writer. The writer is opened once and kept; if
  // opening fails, the next call tries again.
  std::lock_guard lock(write_mu_);
  if (!writer_) {
    auto db = open_writer();
    if (!db) return fail(db.error());
    writer_ = std::move(*db);
  }
  auto tx = Transaction::begin(*writer_);
  if (!tx) return fail(tx.error());
  Result<void> result = fn(*writer_);
  // fn's failure skips the commit. A failed commit is returned as well, and tx's destructor rolls
  // back in both cases.
  if (result) result = tx->commit();
  return result;  // an uncommitted transaction rolls back here, before the lock is dropped
}

Result<void> make_database_private(const std::filesystem::path& file) {
  // The mode argument applies only when the file is created, and the umask may narrow it. fchmod
  // sets 0600 on an existing file too.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("opening " + file.string() + ": " + std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("setting the mode of " + file.string() + ": " + std::strerror(err));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string companion = file.string() + suffix;
    // Companion files that do not exist yet are skipped.
    if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT) {
      return fail("setting the mode of " + companion + ": " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace korvo::backend
