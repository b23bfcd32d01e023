// A small PostgreSQL layer for korvo-backend over libpq: results, one
// connection with parameterised statements, and a pool that runs reads on a
// free connection and writes in one transaction each. Outside input only ever
// travels as a statement parameter; exec_script() is for fixed schema text.
// PgPool is thread-safe; a PgConn belongs to one thread at a time. Several
// korvo-backend processes may share one database: writes that must not
// interleave take a row lock or a transaction-scoped advisory lock.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"

namespace korvo::backend {

// The connection string of a PostgreSQL database: a "postgresql://" or
// "postgres://" URL.
bool is_postgres_url(std::string_view text);

// Whether a PostgreSQL URL carries a password (user:password@ or a
// password parameter).
bool url_has_password(std::string_view url);

// The URL with every password in it replaced by "***", for logs and error
// messages.
std::string redact_postgres_url(std::string_view url);

// One statement parameter, sent as text; absent is SQL NULL.
class PgParam {
 public:
  PgParam(std::nullopt_t) {}
  PgParam(std::string_view text) : value_(std::string(text)) {}
  PgParam(const char* text) : value_(std::string(text)) {}
  PgParam(const std::string& text) : value_(text) {}
  PgParam(const std::optional<std::string>& text) : value_(text) {}
  PgParam(int64_t value) : value_(std::to_string(value)) {}
  PgParam(int value) : value_(std::to_string(value)) {}
  PgParam(double value);
  // Raw bytes for a bytea parameter, sent in binary: any byte may occur.
  static PgParam bytes(std::string_view data) {
    PgParam p{std::string(data)};
    p.binary_ = true;
    return p;
  }

  const std::optional<std::string>& value() const { return value_; }
  bool binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
};

// Whether PostgreSQL text can hold `text`: UTF-8 without NUL characters. A
// key that fails this names no stored row.
inline bool pg_text_ok(std::string_view text) {
  return text.find('\0') == std::string_view::npos && utf8::is_valid(text);
}

// A PostgreSQL text array literal ('{"a","b"}') of the texts, for one
// parameter of type text[].
std::string pg_text_array(const std::vector<std::string>& texts);

// A one-dimensional array in PostgreSQL's binary form, for one parameter
// written `$n::bytea[]`, `$n::bigint[]` or `$n::boolean[]`: nothing is
// escaped and the server parses nothing.
class PgBinaryArray {
 public:
  // Element types, by their type OIDs.
  static constexpr uint32_t kBool = 16, kBytea = 17, kInt8 = 20;
  explicit PgBinaryArray(uint32_t element_type) : type_(element_type) {}
  void add_bytes(std::string_view bytes);
  void add_int64(int64_t value);
  void add_bool(bool value);
  PgParam param() const;

 private:
  uint32_t type_;
  uint32_t count_ = 0;
  std::string elements_;
};

// Rows for COPY ... FROM STDIN (FORMAT binary), field by field in the
// table's column order.
class PgCopyRows {
 public:
  PgCopyRows();
  void row(int fields);
  void add_bytes(std::string_view bytes);
  void add_int64(int64_t value);
  void add_bool(bool value);
  void reserve(size_t bytes) { data_.reserve(bytes); }
  // The data for copy_in(), with its trailer; the builder is spent.
  std::string take();
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// The rows of one statement. Rows and columns are numbered from 0. Values
// come as text, or in binary from query_binary().
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result, PQclear) {}

  int rows() const { return result_ ? PQntuples(result_.get()) : 0; }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
  std::string text(int row, int column) const;
  int64_t int64(int row, int column) const;
  double number(int row, int column) const;
  // A bytea value's bytes (a view into the result when it came in binary).
  std::string_view bytes_view(int row, int column) const;
  std::string bytes(int row, int column) const { return std::string(bytes_view(row, column)); }
  bool boolean(int row, int column) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t affected() const;

 private:
  std::shared_ptr<PGresult> result_;
};

// Failure of a statement, with the server's SQLSTATE code ("" when the
// connection itself failed).
struct PgFailure {
  std::string sqlstate;
  std::string message;
};

// One open connection. Move-only; closes on destruction.
class PgConn {
 public:
  // Connects with client encoding UTF8. Fails with the server's reason.
  static Result<PgConn> connect(const std::string& url);

  PgConn() = default;
  PgConn(PgConn&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  PgConn& operator=(PgConn&& other) noexcept;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn();

  // Runs one statement with its parameters ($1, $2, ...). Text parameters
  // must pass pg_text_ok(); one that does not fails the statement before it
  // is sent.
  Result<PgResult> query(std::string_view sql, std::initializer_list<PgParam> params = {});
  Result<PgResult> query(std::string_view sql, const std::vector<PgParam>& params);
  // The same with every result column in binary: for bytea, bigint and
  // boolean columns (read with bytes_view, int64 and boolean).
  Result<PgResult> query_binary(std::string_view sql, const std::vector<PgParam>& params);
  // Runs `sql`, a COPY ... FROM STDIN statement, with `data` as its input
  // (text format: the caller escapes every value).
  Result<void> copy_in(std::string_view sql, std::string_view data);
  // Runs fixed SQL text with several statements (schema); never outside input.
  Result<void> exec_script(std::string_view sql);

  // Whether the connection still works (false after the server went away).
  bool ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  // SQLSTATE of the last failed statement, "" when none or not from the server.
  const std::string& last_sqlstate() const { return last_sqlstate_; }

 private:
  explicit PgConn(PGconn* conn) : conn_(conn) {}
  Result<PgResult> run(std::string_view sql, const std::vector<PgParam>& params, int format);
  PGconn* conn_ = nullptr;
  std::string last_sqlstate_;
};

// The connections of one database: reads on a free connection, writes each
// in one transaction (retried when the server reports a serialization
// failure or a deadlock).
class PgPool {
 public:
  // Connects once to check the URL and the server.
  static Result<std::unique_ptr<PgPool>> open(std::string url);

  Result<void> read(const std::function<Result<void>(PgConn&)>& fn);
  Result<void> write(const std::function<Result<void>(PgConn&)>& fn);

  // The URL without its password.
  std::string display_url() const { return redact_postgres_url(url_); }

 private:
  explicit PgPool(std::string url) : url_(std::move(url)) {}
  Result<PgConn> acquire();
  void release(PgConn conn);

  std::string url_;
  std::mutex mu_;
  std::vector<PgConn> idle_;
};

}  // namespace korvo::backend
