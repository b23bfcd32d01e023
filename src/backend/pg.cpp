/*
 * Wraps libpq for the backend: URL helpers that find and mask passwords, encoders for binary array
 * parameters and binary COPY streams, a reader for text and binary result columns, a connection
 * type and a pool. PgConn::run sends parameterized statements, rejects text parameters that
 * pg_text_ok refuses, and keeps the SQLSTATE of each failure in last_sqlstate_. PgPool::write
 * reads that state to decide whether to run a transaction again. The pool keeps idle connections
 * under a mutex: acquire reuses one that still reports ok or else connects, release drops broken
 * ones, and read and write build on the two.
 */
#include "backend/pg.h"

#include <charconv>
#include <cstdio>

namespace korvo::backend {
namespace {

// Writes that lose a race to another process are tried again this often.
constexpr int kWriteAttempts = 5;

// Only these two states mean that the transaction lost to a concurrent one and may succeed if run
// again; any other failure is returned as it is.
bool is_retryable(std::string_view sqlstate) {
  return sqlstate == "40001" /* serialization_failure */ ||
         sqlstate == "40P01" /* deadlock_detected */;
}

std::string trimmed_error(const char* text) {
  // Strips trailing newlines and spaces, such as the newline libpq messages end with, so the text
  // can sit inside a longer message; a null pointer gives an empty string.
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool is_postgres_url(std::string_view text) {
  // Only the two URI schemes count; a keyword-style connection string is not recognized.
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL part with its %XX escapes decoded, as libpq reads it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as is, so "%zz"
    // or a trailing "%4" stays literal, while "%41" becomes 'A' (4*16+1 = 65).
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Where the passwords of a PostgreSQL URL are: the one after "user:" and
// the value of every "password" parameter, as [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> password_spans(std::string_view url) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return spans;
  size_t start = scheme + 3;
  // The authority runs from after "://" to the first '/' or '?', or to the end when find_first_of
  // gives npos.
  size_t end = std::min(url.find_first_of("/?", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (size_t colon = authority.substr(0, at).find(':'); colon != std::string_view::npos)
      spans.emplace_back(start + colon + 1, start + at);
  }
  size_t query = url.find('?', end);
  if (query == std::string_view::npos) return spans;
  // Each pair runs up to the next '&' or the end; the "<=" bound and i = amp + 1 end the loop once
  // amp reaches size. A key counts after percent-decoding, and an empty value still yields an
  // empty span.
  for (size_t i = query + 1; i <= url.size();) {
    size_t amp = std::min(url.find('&', i), url.size());
    std::string_view pair = url.substr(i, amp - i);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && percent_decoded(pair.substr(0, eq)) == "password")
      spans.emplace_back(i + eq + 1, amp);
    i = amp + 1;
  }
  return spans;
}

}  // namespace

bool url_has_password(std::string_view url) { return !password_spans(url).empty(); }

std::string redact_postgres_url(std::string_view url) {
  std::string out;
  size_t from = 0;
  for (auto [begin, end] : password_spans(url)) {
    out += url.substr(from, begin - from);
    out += "***";
    from = end;
  }
  out += url.substr(from);
  return out;
}

PgParam::PgParam(double value) {
  char buf[64];
  // to_chars without a precision writes the shortest text that reads back as the same double, such
  // as "0.5"; on any error the parameter becomes the text NaN.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  value_ = ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string pg_text_array(const std::vector<std::string>& texts) {
  // Every element is quoted, so commas, braces and the word NULL stay text; a backslash goes
  // before each quote and backslash, so a"b becomes "a\"b", and an empty vector gives {}.
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : texts[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

// Big-endian, the byte order of PostgreSQL's binary formats.
void put_be32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_be64(std::string& out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out, static_cast<uint32_t>(v));
}

}  // namespace

void PgBinaryArray::add_bytes(std::string_view bytes) {
  // Each element is a 4-byte length followed by its bytes, and count_ feeds the dimension length
  // in param().
  put_be32(elements_, static_cast<uint32_t>(bytes.size()));
  elements_.append(bytes);
  ++count_;
}

void PgBinaryArray::add_int64(int64_t value) {
  put_be32(elements_, 8);
  put_be64(elements_, static_cast<uint64_t>(value));
  ++count_;
}

void PgBinaryArray::add_bool(bool value) {
  put_be32(elements_, 1);
  elements_ += value ? '\1' : '\0';
  ++count_;
}

PgParam PgBinaryArray::param() const {
  // Dimensions, no NULLs, the element type; then the length and lower
  // bound of the one dimension (an empty array has no dimension).
  std::string out;
  // 20 bytes is the five 32-bit header words written when the array is not empty.
  out.reserve(20 + elements_.size());
  put_be32(out, count_ == 0 ? 0 : 1);
  put_be32(out, 0);
  put_be32(out, type_);
  if (count_ > 0) {
    put_be32(out, count_);
    put_be32(out, 1);
  }
  out += elements_;
  return PgParam::bytes(out);
}

PgCopyRows::PgCopyRows() {
  // Signature, flags, header extension length.
  data_.append("PGCOPY\n\xff\r\n\0", 11);
  put_be32(data_, 0);
  put_be32(data_, 0);
}

void PgCopyRows::row(int fields) {
  // Starts a tuple with a 16-bit big-endian field count, which must match the number of add_ calls
  // that follow for that row.
  data_ += static_cast<char>(fields >> 8);
  data_ += static_cast<char>(fields);
}

void PgCopyRows::add_bytes(std::string_view bytes) {
  put_be32(data_, static_cast<uint32_t>(bytes.size()));
  data_.append(bytes);
}

void PgCopyRows::add_int64(int64_t value) {
  put_be32(data_, 8);
  put_be64(data_, static_cast<uint64_t>(value));
}

void PgCopyRows::add_bool(bool value) {
  put_be32(data_, 1);
  data_ += value ? '\1' : '\0';
}

std::string PgCopyRows::take() {
  // The trailer is a field count of -1, written as two 0xff bytes; the buffer is then handed over
  // by move.
  data_ += '\xff';
  data_ += '\xff';
  return std::move(data_);
}

std::string_view PgResult::bytes_view(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  // The length comes from PQgetlength, so binary values keep any zero bytes they contain.
  size_t n = static_cast<size_t>(PQgetlength(result_.get(), row, column));
  return std::string_view(v, n);
}

bool PgResult::boolean(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  // A binary bool is one byte; in text form it is "t" or "f".
  if (PQfformat(result_.get(), column) == 1) return v[0] != 0;
  return v[0] == 't';
}

std::string PgResult::text(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  return std::string(v, static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

int64_t PgResult::int64(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  if (PQfformat(result_.get(), column) == 1) {
    // Binary: network byte order, as wide as the column's type.
    int n = PQgetlength(result_.get(), row, column);
    uint64_t u = 0;
    // The bytes are folded in big-endian order and then sign-extended to the width of the column:
    // the four bytes ff ff ff fe give 0xfffffffe, which is -2 as int32.
    for (int i = 0; i < n; ++i) u = u << 8 | static_cast<unsigned char>(v[i]);
    if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(u));
    if (n == 2) return static_cast<int16_t>(static_cast<uint16_t>(u));
    return static_cast<int64_t>(u);
  }
  int64_t out = 0;
  // Text columns are parsed as decimal; text that does not parse leaves 0.
  std::from_chars(v, v + PQgetlength(result_.get(), row, column), out);
  return out;
}

double PgResult::number(int row, int column) const {
  const char* v = PQgetvalue(result_.get(), row, column);
  double out = 0;
  // Only the text form is parsed, and text that does not parse gives 0.
  std::from_chars(v, v + PQgetlength(result_.get(), row, column), out);
  return out;
}

int64_t PgResult::affected() const {
  // PQcmdTuples gives an empty string for commands without a row count, and a missing result is
  // treated the same way; both yield 0.
  const char* v = result_ ? PQcmdTuples(result_.get()) : "";
  int64_t out = 0;
  std::from_chars(v, v + std::char_traits<char>::length(v), out);
  return out;
}

// ---- PgConn ----

Result<PgConn> PgConn::connect(const std::string& url) {
  // The URL goes in as the "dbname" of an expanded keyword list: what comes
  // before it is a default the URL may override (a server that does not
  // answer is an error after 10 seconds), what comes after is always so
  // (texts travel as UTF-8).
  const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding",
                        nullptr};
  const char* values[] = {"10", "korvo-backend", url.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  // PQconnectdbParams returns null only when libpq cannot allocate the connection object.
  if (!conn) return fail("cannot connect to PostgreSQL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = trimmed_error(PQerrorMessage(conn));
    PQfinish(conn);
    // The URL is redacted, so a password never reaches the error message.
    return fail("cannot connect to PostgreSQL at " + redact_postgres_url(url) + ": " + why);
  }
  return PgConn(conn);
}

PgConn& PgConn::operator=(PgConn&& other) noexcept {
  if (this != &other) {
    // The connection held before the move is closed; a self-move changes nothing.
    if (conn_) PQfinish(conn_);
    conn_ = other.conn_;
    other.conn_ = nullptr;
  }
  return *this;
}

PgConn::~PgConn() {
  if (conn_) PQfinish(conn_);
}

Result<PgResult> PgConn::query(std::string_view sql, std::initializer_list<PgParam> params) {
  return query(sql, std::vector<PgParam>(params));
}

Result<PgResult> PgConn::query(std::string_view sql, const std::vector<PgParam>& params) {
  // Result format 0 asks for every column as text, and query_binary's 1 asks for every column in
  // binary.
  return run(sql, params, 0);
}

Result<PgResult> PgConn::query_binary(std::string_view sql, const std::vector<PgParam>& params) {
  return run(sql, params, 1);
}

Result<PgResult> PgConn::run(std::string_view sql, const std::vector<PgParam>& params, int format) {
  // Cleared first, so a statement that succeeds leaves no stale SQLSTATE behind.
  last_sqlstate_.clear();
  if (!conn_) return fail("PostgreSQL: not connected");
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  values.reserve(params.size());
  lengths.reserve(params.size());
  formats.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    // Only non-null text parameters are checked; binary bytes and NULLs are passed as they are.
    if (v && !params[i].binary() && !pg_text_ok(*v)) {
      return fail("parameter " + std::to_string(i + 1) +
                  " is not text PostgreSQL can store (a NUL character or invalid UTF-8)");
    }
    // A null pointer sends SQL NULL, and its length is then ignored.
    values.push_back(v ? v->data() : nullptr);
    lengths.push_back(v ? static_cast<int>(v->size()) : 0);
    formats.push_back(params[i].binary() ? 1 : 0);
  }
  // Copied so that libpq gets a NUL-terminated statement.
  std::string text(sql);
  PGresult* raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), lengths.data(), formats.data(), format);
  PgResult result(raw);
  ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  last_sqlstate_ = state ? state : "";
  // The result's message is preferred, then the connection's when there is no result or its
  // message is empty.
  std::string why = trimmed_error(raw ? PQresultErrorMessage(raw) : PQerrorMessage(conn_));
  if (why.empty()) why = trimmed_error(PQerrorMessage(conn_));
  return fail("PostgreSQL: " + why);
}

Result<void> PgConn::copy_in(std::string_view sql, std::string_view data) {
  last_sqlstate_.clear();
  if (!conn_) return fail("PostgreSQL: not connected");
  std::string text(sql);
  // The COPY statement must put the connection into COPY_IN before any data is sent; any other
  // status is a failure.
  PGresult* first = PQexec(conn_, text.c_str());
  PgResult started(first);
  auto failed = [&](PGresult* raw) -> Result<void> {
    const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    last_sqlstate_ = state ? state : "";
    std::string why = trimmed_error(raw ? PQresultErrorMessage(raw) : PQerrorMessage(conn_));
    if (why.empty()) why = trimmed_error(PQerrorMessage(conn_));
    return fail("PostgreSQL: " + why);
  };
  if (!first || PQresultStatus(first) != PGRES_COPY_IN) return failed(first);
  // Data goes out in pieces of at most 1 MiB (1,048,576 bytes), and the loop stops at the first
  // piece that fails.
  constexpr size_t kPiece = size_t{1} << 20;
  bool sent = true;
  for (size_t at = 0; at < data.size() && sent; at += kPiece) {
    size_t n = std::min(kPiece, data.size() - at);
    sent = PQputCopyData(conn_, data.data() + at, static_cast<int>(n)) == 1;
  }
  // Passing an error message to PQputCopyEnd makes the server abort the COPY instead of keeping a
  // partial stream.
  if (PQputCopyEnd(conn_, sent ? nullptr : "sending the data failed") != 1) {
    return fail("PostgreSQL: " + trimmed_error(PQerrorMessage(conn_)));
  }
  Result<void> out;
  // Every result is drained so the connection is idle again, but only the first failure is
  // reported.
  while (PGresult* r = PQgetResult(conn_)) {
    PgResult done(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && out) out = failed(r);
  }
  return out;
}

Result<void> PgConn::exec_script(std::string_view sql) {
  last_sqlstate_.clear();
  if (!conn_) return fail("PostgreSQL: not connected");
  std::string text(sql);
  // PQexec runs every statement and gives the result of the last one, or of
  // the first that failed (which stops the script).
  PGresult* raw = PQexec(conn_, text.c_str());
  PgResult result(raw);
  ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
    return {};
  const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  last_sqlstate_ = state ? state : "";
  return fail("PostgreSQL: " + trimmed_error(PQerrorMessage(conn_)));
}

// ---- PgPool ----

Result<std::unique_ptr<PgPool>> PgPool::open(std::string url) {
  std::unique_ptr<PgPool> pool(new PgPool(std::move(url)));
  // One connection is made at once, so a bad URL or unreachable server fails open; that connection
  // then waits in the pool.
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  pool->release(std::move(*conn));
  return pool;
}

Result<PgConn> PgPool::acquire() {
  {
    // The lock covers only the idle list, so a slow connect below runs without holding mutex. Idle
    // connections that no longer report ok are dropped along the way.
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      PgConn conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn.ok()) return conn;
    }
  }
  return PgConn::connect(url_);
}

void PgPool::release(PgConn conn) {
  // A connection the server dropped is not kept; the next call reconnects.
  if (!conn.ok()) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

Result<void> PgPool::read(const std::function<Result<void>(PgConn&)>& fn) {
  // A pooled connection the server has closed since (a restart, an idle
  // timeout) fails its first statement; the read then runs once more on a
  // new connection.
  for (int attempt = 1;; ++attempt) {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    auto r = fn(*conn);
    bool lost = !conn->ok();
    release(std::move(*conn));
    // Returns on success, on a failure whose connection is still fine, or after the second
    // attempt.
    if (r || !lost || attempt == 2) return r;
  }
}

Result<void> PgPool::write(const std::function<Result<void>(PgConn&)>& fn) {
  int lost_connections = 0;
  for (int attempt = 1;; ++attempt) {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    // Each attempt runs fn inside its own transaction on one connection.
    auto begun = conn->query("BEGIN");
    if (!begun) {
      bool lost = !conn->ok();
      release(std::move(*conn));
      // A connection lost before BEGIN is replaced once; a second loss returns the error.
      if (lost && ++lost_connections < 2) continue;
      return fail(begun.error());
    }
    auto r = fn(*conn);
    if (r) {
      auto committed = conn->query("COMMIT");
      if (committed) {
        release(std::move(*conn));
        return {};
      }
      // Whether a COMMIT that lost its connection took effect is unknown:
      // never retried.
      std::string state = conn->last_sqlstate();
      release(std::move(*conn));
      // A serialization failure or deadlock reported at COMMIT means the transaction did not
      // commit, so it is run again while attempts remain.
      if (is_retryable(state) && attempt < kWriteAttempts) continue;
      return fail(committed.error());
    }
    std::string state = conn->last_sqlstate();
    bool lost = !conn->ok();
    // ROLLBACK ends the failed transaction, so the connection goes back to the pool outside a
    // transaction.
    if (!lost) (void)conn->query("ROLLBACK");
    release(std::move(*conn));
    // A transaction whose connection broke before COMMIT was rolled back by
    // the server, so running it again is safe.
    if (lost && ++lost_connections < 2) continue;
    // With kWriteAttempts at 5, attempts 1 to 4 go around again on a deadlock and attempt 5
    // returns fn's error; lost-connection retries use up attempts too.
    if (!is_retryable(state) || attempt >= kWriteAttempts) return r;
  }
}

}  // namespace korvo::backend
