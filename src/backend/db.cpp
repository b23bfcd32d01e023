#include "backend/db.h"

#include <string>
#include <utility>

namespace korvo::backend {
namespace {

Error sqlite_error(sqlite3* db, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  msg += db ? sqlite3_errmsg(db) : "out of memory";
  return Error(std::move(msg));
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
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = other.bind_error_;
  }
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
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

Stmt& Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::bind_pointer(int index, void* pointer, const char* type) {
  int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_error_ != SQLITE_OK) {
    return fail(std::string("binding a parameter: ") + sqlite3_errstr(bind_error_));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, "sqlite step"));
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

int64_t Stmt::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Stmt::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Stmt::column_text_view(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::string Stmt::column_text(int column) const { return std::string(column_text_view(column)); }

bool Stmt::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- Db ----

Result<Db> Db::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);  // closes even when opening failed
  if (rc != SQLITE_OK) return fail(sqlite_error(raw, "opening " + file.string()));
  sqlite3_extended_result_codes(raw, 1);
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
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(r.error().wrap("begin transaction"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!db_) return fail("commit: transaction already finished");
  auto r = db_->exec("COMMIT");
  if (!r) return fail(r.error().wrap("commit"));
  db_ = nullptr;
  return {};
}

// ---- Database ----

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file,
                                                 ConnectionInit init) {
  std::unique_ptr<Database> database(new Database(file, std::move(init)));
  auto first = database->acquire();
  if (!first) return fail(first.error());
  database->release(std::move(*first));
  return database;
}

Result<Db> Database::acquire() {
  {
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
  return db;
}

void Database::release(Db db) {
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(db));
}

Result<void> Database::read(const std::function<Result<void>(Db&)>& fn) {
  auto db = acquire();
  if (!db) return fail(db.error());
  Result<void> result = fn(*db);
  release(std::move(*db));
  return result;
}

Result<void> Database::write(const std::function<Result<void>(Db&)>& fn) {
  auto db = acquire();
  if (!db) return fail(db.error());
  Result<void> result;
  {
    std::lock_guard lock(write_mu_);
    auto tx = Transaction::begin(*db);
    if (!tx) {
      result = fail(tx.error());
    } else {
      result = fn(*db);
      if (result) result = tx->commit();
    }  // an uncommitted transaction rolls back here, before the lock is dropped
  }
  release(std::move(*db));
  return result;
}

}  // namespace korvo::backend
