// The HTTP client of every remote call: RAII over libcurl. A Client is a
// handle: copies share one pool of handles and one cache of DNS answers, TLS
// sessions and live connections, which the MultiDriver made from it uses too,
// so a process makes each profile's client once and hands copies around.
// A Client may be used from several threads at once (requests are
// independent). Transport failure and HTTP status stay apart: a Response
// either has a transport_error or a status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "POST";  // GET, POST, PATCH, DELETE
  std::string url;
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // sent as is
  // Replaces the client's default total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// Why no response arrived, from libcurl's result code.
enum class TransportFailure {
  None,          // a response arrived
  NoConnection,  // refused, host or proxy not resolved: nothing reached the service
  Timeout,       // the request's time-out passed
  Cancelled,     // abandoned by the caller
  TooLarge,      // the body passed the client's size limit
  Other,         // anything else (reset, TLS, protocol, ...)
};

struct Response {
  TransportFailure failure = TransportFailure::None;
  std::string transport_error;  // what went wrong, when failure is not None (status is 0)
  uint16_t status = 0;
  Headers headers;   // in the order received, names as sent by the server
  std::string body;  // decoded (gzip/deflate/br)
  std::chrono::milliseconds elapsed{0};

  bool arrived() const { return failure == TransportFailure::None; }
  bool success() const { return arrived() && status >= 200 && status <= 299; }
  // First header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// The three client profiles.
enum class Profile {
  Indexing,  // 30 s default total time-out; User-Agent set per request
  Service,   // no default time-out; default User-Agent "ravadur.cli/0.12.0"
  Enhancer,  // 60 s default total time-out
};

inline constexpr std::string_view kUserAgent = "ravadur.cli/0.12.0";

// Largest decoded answer body a client accepts; a longer one ends the request
// with a transport error instead of exhausting memory.
inline constexpr size_t kMaxResponseBodyBytes = size_t{256} << 20;

namespace detail {
class SharedCaches;
}

// Added to the transport error when a TLS handshake got a plain-HTTP answer.
inline constexpr std::string_view kPlainHttpHint =
    " (the server speaks plain HTTP, not HTTPS: a base URL without http:// or https:// is "
    "taken as https://; write http:// for a plain-HTTP service such as a local korvo-backend)";

class Client {
 public:
  static Client create(Profile profile);
  // A client with an explicit default time-out (nullopt: none) and User-Agent
  // (empty: none unless the request sets one).
  static Client create(std::optional<std::chrono::milliseconds> timeout, std::string user_agent);

  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one request and waits for the whole answer. Never throws. While
  // `cancel` is set and returns true the transfer is abandoned (checked
  // several times a second); the answer is then the transport error
  // kCancelledText.
  Response send(const Request& request, const std::function<bool()>& cancel = {}) const;

  std::optional<std::chrono::milliseconds> default_timeout() const;
  const std::string& default_user_agent() const;

  // The body cap (kMaxResponseBodyBytes unless changed). Set it before the
  // client is shared between threads; tests use a small cap.
  size_t max_body_bytes() const;
  void set_max_body_bytes(size_t bytes);

  // The caches this client's transfers share (for MultiDriver).
  const std::shared_ptr<detail::SharedCaches>& shared_caches() const;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The transport error of a transfer abandoned because its caller cancelled it.
inline constexpr std::string_view kCancelledText = "request cancelled";

// "404 Not Found", "503 Service Unavailable"; an unknown code gives just the number.
std::string status_text(int status);

}  // namespace korvo::http
