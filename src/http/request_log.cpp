/*
 * Writes the optional HTTP request log. A record of the request, the response and any error is
 * built as text, with sensitive header values masked, JSON bodies pretty-printed and cut to a size
 * limit, and a local-time timestamp. The record is then appended under one process-wide mutex to
 * .korvod/http_requests.log, whose directory is made 0700 and whose file is made 0600. Whether
 * logging runs is read from the environment once and cached, unless a test forces it through an
 * atomic. Write failures and exceptions only produce WARN lines.
 */
#include "http/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/json_depth.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::http::request_log {
namespace {

constexpr std::string_view kTarget = "korvod::http_logger";
constexpr size_t kMaxBodyBytes = 10000;
const std::string kSeparator(80, '=');

// -1: follow the environment; 0 / 1: forced by a test.
std::atomic<int> forced_switch{-1};

// Byte offsets where the characters of `s` start. Well-formed UTF-8
// sequences count as one character; any other byte counts as one on its own.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> starts;
  size_t i = 0;
  while (i < s.size()) {
    starts.push_back(i);
    // Taking the max with 1 keeps the loop moving when sequence_length reports 0 for a byte that
    // starts no valid sequence.
    i += std::max<size_t>(1, utf8::sequence_length(s, i));
  }
  return starts;
}

// First four characters, "...", last four; nullopt when there are fewer than 9.
std::optional<std::string> ends_around_dots(std::string_view s) {
  // For example, "abcdefghij" has 10 characters, so starts[4] is 4 and starts[6] is 6, giving
  // "abcd...ghij". Requiring at least 9 means at least one character always stays hidden.
  std::vector<size_t> starts = char_starts(s);
  if (starts.size() < 9) return std::nullopt;
  std::string out(s.substr(0, starts[4]));
  out += "...";
  out += s.substr(starts[starts.size() - 4]);
  return out;
}

bool printable_ascii(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // Only tab is allowed among control bytes. Bytes of 127 and above are rejected, so any
    // non-ASCII value, even valid UTF-8, counts as not printable.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

void write_headers(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += is_sensitive_header(name) ? mask_token(value) : value;
    out += '\n';
  }
}

std::mutex& file_lock() {
  // The function-local static gives one mutex per process, initialised thread-safely on first use.
  static std::mutex m;
  return m;
}

// Writes all of `data` to a file opened for appending, creating it if
// missing. The log holds request bodies (the project's code): it is private
// to its owner (0600) whatever the umask, also when an older version made it.
std::optional<std::string> append_to_file(const std::filesystem::path& path,
                                          std::string_view data) {
  // The 0600 mode only applies when the file is created, hence the fchmod below for a file that
  // already exists. O_APPEND places every write at the current end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return path.string() + ": " + std::strerror(errno);
  struct stat st;
  // The file is tightened only if it belongs to the effective user and grants group or other bits.
  // An fchmod failure is ignored.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::fchmod(fd, 0600);
  std::optional<std::string> error;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 is treated as EIO so the loop cannot spin without making progress.
    if (n <= 0) {
      error = path.string() + ": " + std::strerror(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A close failure is reported only when no write error came first, so the earliest error is the
  // one returned.
  if (::close(fd) != 0 && !error) error = path.string() + ": " + std::strerror(errno);
  return error;
}

}  // namespace

bool switch_value(std::optional<std::string_view> raw) {
  if (!raw || !utf8::is_valid(*raw)) return false;
  // For example, " On " trims and lower-cases to "on" and returns true, while "2" or "enable"
  // return false.
  std::string v = strings::to_lower(strings::trim(*raw));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool is_enabled() {
  int forced = forced_switch.load();
  // The test override is checked before the cache, so tests can switch logging after the
  // environment has been read. Changes to the variable after the first call are not seen.
  if (forced >= 0) return forced == 1;
  static const bool enabled = [] {
    std::optional<std::string> raw = strings::get_env("KORVO_HTTP_LOG");
    return switch_value(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return enabled;
}

void override_enabled_for_testing(std::optional<bool> value) {
  forced_switch.store(value ? (*value ? 1 : 0) : -1);
}

bool is_sensitive_header(std::string_view name) {
  std::string n = strings::to_lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "x-api-key" ||
         n == "x-goog-api-key" || n == "x-auth-token" || n == "cookie" || n == "set-cookie";
}

std::string mask_token(std::string_view value) {
  // Lengths are counted in bytes here, while ends_around_dots counts characters. "Bearer abcdefgh"
  // (15 bytes) gives "Bearer ****", and "Bearer abcdefghi" (16 bytes) gives "Bearer abcd...fghi".
  // A non-Bearer value of 7 or 8 bytes gives "****".
  if (value.size() < 7) return "****";
  constexpr std::string_view kBearer = "Bearer ";
  if (value.starts_with(kBearer)) {
    if (value.size() < 16) return "Bearer ****";
    auto around = ends_around_dots(value.substr(kBearer.size()));
    return around ? std::string(kBearer) + *around : "Bearer ****";
  }
  if (value.size() < 9) return "****";
  return ends_around_dots(value).value_or("****");
}

std::string format_body(std::string_view body) {
  std::string text;
  // Ordered JSON keeps keys in their received order. A body that does not parse is logged
  // verbatim.
  auto parsed = json_depth::parse_or_discarded<nlohmann::ordered_json>(body);
  if (parsed.is_discarded()) {
    text = std::string(body);
  } else {
    // The replace handler substitutes U+FFFD for invalid UTF-8 in strings instead of throwing
    // during the dump.
    text = parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (text.size() <= kMaxBodyBytes) return text;
  // utf8::floor keeps a multi-byte character from being split at the cut. The total in the note is
  // the length of the formatted text, not of the raw body.
  size_t cut = utf8::floor(text, kMaxBodyBytes);
  return text.substr(0, cut) + "...\n[truncated, total " + std::to_string(text.size()) + " bytes]";
}

Headers extract_response_headers(const Headers& headers) {
  Headers out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.emplace_back(name, printable_ascii(value) ? value : "<binary>");
  return out;
}

LoggedRequest from_request(const Request& request) {
  return LoggedRequest{request.method, request.url, request.headers, request.body};
}

LoggedResponse from_response(const Response& response, bool with_body) {
  LoggedResponse r;
  r.status = response.status;
  r.headers = extract_response_headers(response.headers);
  // Without the body, format_record skips the response body section.
  if (with_body) r.body = response.body;
  return r;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  auto since_epoch = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  // For example, -1500 ms gives secs = -1 (truncated towards zero) and millis = -500. The
  // adjustment turns these into secs = -2 and millis = 500.
  if (millis < 0) {  // times before 1970 round towards the earlier second
    secs -= std::chrono::seconds(1);
    millis += 1000;
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // localtime_r is used because it fills the caller's tm instead of a shared static buffer.
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
  return std::string(buf, n) + ms;
}

std::string format_record(const LoggedRequest& request,
                          const std::optional<LoggedResponse>& response,
                          std::chrono::milliseconds elapsed,
                          const std::optional<std::string>& error, std::string_view timestamp) {
  std::string out;
  out += '\n';
  out += kSeparator;
  out += "\n[";
  out += timestamp;
  out += "] ";
  out += request.method;
  out += ' ';
  out += request.url;
  out += '\n';
  out += kSeparator;
  out += '\n';

  out += "\n--- Request Headers ---\n";
  write_headers(out, request.headers);
  if (request.body) {
    out += "\n--- Request Body ---\n";
    out += format_body(*request.body);
    out += '\n';
  }
  // A record can carry both a response and an error, and each section prints the same elapsed
  // time.
  if (response) {
    out += "\n--- Response (" + std::to_string(elapsed.count()) + "ms) ---\n";
    out += "Status: " + std::to_string(response->status) + "\n";
    out += "\n--- Response Headers ---\n";
    write_headers(out, response->headers);
    if (response->body) {
      out += "\n--- Response Body ---\n";
      out += format_body(*response->body);
      out += '\n';
    }
  }
  if (error) {
    out += "\n--- Error (" + std::to_string(elapsed.count()) + "ms) ---\n";
    out += *error;
    out += '\n';
  }
  out += '\n';
  out += kSeparator;
  out += '\n';
  return out;
}

void log_request(const std::optional<std::filesystem::path>& project_root,
                 const LoggedRequest& request, const std::optional<LoggedResponse>& response,
                 std::chrono::milliseconds elapsed, const std::optional<std::string>& error) {
  try {
    std::string record = format_record(request, response, elapsed, error,
                                       format_timestamp(std::chrono::system_clock::now()));
    // Without a project root, the path is relative to the current working directory.
    std::filesystem::path dir =
        project_root ? *project_root / ".korvod" : std::filesystem::path(".korvod");
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      // Its parents as usual; the folder itself private to its owner.
      if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
      } else {
        ec.clear();
      }
    }
    // The append is still attempted after this warning and reports its own failure if the
    // directory is missing.
    if (ec)
      log::logger(kTarget)->warn("Failed to create .korvod directory: {}: {}", dir.string(),
                                 ec.message());
    std::optional<std::string> failure;
    {
      // Formatting happens before the lock, so only the file write is serialised, which keeps
      // records whole within this process.
      std::lock_guard lock(file_lock());
      failure = append_to_file(dir / "http_requests.log", record);
    }
    if (failure) log::logger(kTarget)->warn("Failed to write HTTP log: {}", *failure);
  } catch (const std::exception& e) {
    // Out of memory or a formatting fault: the request goes on regardless.
    log::logger(kTarget)->warn("Failed to write HTTP log: {}", e.what());
  }
}

}  // namespace korvo::http::request_log
