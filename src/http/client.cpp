// Implementation notes: a Client keeps a small pool of easy handles behind a
// mutex. A request borrows a handle, resets its options and gives it back.
// Connections, DNS answers and TLS sessions live in the client's share
// object (SharedCaches), which the MultiDriver made from the same client
// uses too, so an upload's connections serve the retrieval after it and the
// next tool call. libcurl supports a shared connection cache for one thread
// at a time only: a request that finds the share claimed by another thread
// runs on its handle's own caches.
#include "http/client.h"

#include <array>
#include <mutex>

#include "base/strings.h"
#include "http/transfer.h"

namespace korvo::http {
namespace detail {
namespace {

// Passed to CURLOPT_MAXREDIRS: a chain longer than ten redirects ends as a transport error, so a
// self-redirecting URL is fetched eleven times in all.
constexpr long kMaxRedirects = 10;

// The explicit length 3 keeps the NUL in the set of rejected characters; a plain literal would end
// before it.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (strings::iequals(n, name)) return true;
  return false;
}

}  // namespace

// std::call_once runs curl_global_init a single time, even when several threads create clients at
// once. Both SharedCaches and Client::create call this before using libcurl.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Asks for DNS, TLS session and connection sharing in that order and stops at the first refusal.
// Any failure, including a null curl_share_init, leaves share_ null, so claim then yields null and
// every request runs on its handle's own caches.
SharedCaches::SharedCaches() {
  ensure_curl_initialised();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  // Only one claimer uses the share at a time, so it needs no lock functions.
  CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (rc != CURLSHE_OK) {
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

SharedCaches::~SharedCaches() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

// exchange(true) returns the previous flag, so only the caller that saw false gets the share; a
// concurrent caller gets null. A caller that got the share must call release once its handle no
// longer points at it.
CURLSH* SharedCaches::claim() {
  if (share_ == nullptr || claimed_.exchange(true, std::memory_order_acquire)) return nullptr;
  return share_;
}

void SharedCaches::release() { claimed_.store(false, std::memory_order_release); }

Transfer::~Transfer() {
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

// Checks every header and the method before building anything, so a rejected request leaves
// header_list_ empty and must not be performed. CURLOPT_POSTFIELDS keeps a pointer to the body
// rather than a copy, so the request must outlive the perform.
std::optional<std::string> Transfer::configure(CURL* easy, const Request& request,
                                               const Defaults& defaults) {
  max_body_bytes_ = defaults.max_body_bytes;

  // Header names and values go on the wire as given: a line break would let
  // a value smuggle in extra headers. The value is not quoted back (it may be
  // a secret).
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos)
      return "invalid header name in request";
    if (has_line_break(value)) return "invalid value for header " + name;
  }
  if (has_line_break(request.method) || request.method.empty()) return "invalid request method";

  // curl_slist_append returns null on allocation failure and leaves the old list intact, so
  // header_list_ is replaced only on success and the destructor still frees what was built.
  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return false;
    header_list_ = next;
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return "out of memory";
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!append("Expect:")) return "out of memory";
  // Without this libcurl would label a body as a form.
  bool has_body = request.body.has_value() || request.method == "POST";
  // has_body counts a bodyless POST because the POST branch below still sends an empty body.
  // Example: POST with no body and no Content-Type gets "Content-Type:", so the request goes out
  // with no Content-Type at all.
  if (has_body && !has_header(request.headers, "Content-Type") && !append("Content-Type:"))
    return "out of memory";

  // Progress reporting starts off; abandon_when turns it on, so abandon_when must run after
  // configure.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
  // An empty string makes libcurl offer every encoding it supports and decode the answer, so
  // on_body sees decoded bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  // A cap of 0 sets no limit; a positive cap makes libcurl refuse an answer whose announced length
  // exceeds it.
  if (max_body_bytes_ > 0)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes_));
  if (!defaults.user_agent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, defaults.user_agent.c_str());

  // The request's own time-out wins over the client default. Examples: 1500 ms gives 1500, 0 ms
  // gives 1, and neither set gives 0, which means no limit.
  std::optional<std::chrono::milliseconds> timeout =
      request.timeout ? request.timeout : defaults.timeout;
  // 0 means "no limit" to libcurl, so a zero time-out becomes the shortest real one.
  long timeout_ms = timeout ? std::max<long>(1, static_cast<long>(timeout->count())) : 0L;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);

  const std::string& method = request.method;
  // With a body every method goes through POSTFIELDS, and anything other than POST is named
  // through CUSTOMREQUEST, e.g. PATCH. Without a body, GET, HEAD and POST get their own libcurl
  // modes, and anything else, such as DELETE, becomes a custom method.
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return std::nullopt;
}

// Does nothing for a null pointer or an empty std::function. The function is held by pointer, so
// the caller's object must outlive the perform.
void Transfer::abandon_when(CURL* easy, const std::function<bool()>* cancelled) {
  if (cancelled == nullptr || !*cancelled) return;
  cancelled_ = cancelled;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// Marks the transfer abandoned before aborting, so finish reports Cancelled rather than mapping
// the raw abort code.
int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  if (t->cancelled_ != nullptr && (*t->cancelled_)()) {
    t->abandoned_ = true;
    return 1;  // non-zero aborts the transfer
  }
  return 0;
}

// The room left is the cap minus the smaller of size and cap, so the subtraction never underflows.
// Example: cap 1000 with 600 bytes held leaves room for 400, so a 500-byte chunk aborts while a
// 400-byte chunk fits. A return of 0 surfaces as a write error, which is why body_too_large_ is
// recorded.
size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  if (t->max_body_bytes_ > 0 &&
      n > t->max_body_bytes_ - std::min(t->body_.size(), t->max_body_bytes_)) {
    t->body_too_large_ = true;
    return 0;  // any other count than n aborts the transfer
  }
  t->body_.append(data, n);
  return n;
}

// Called for each header line, including status lines and blank lines. Each status line empties
// headers_, so only the last response's headers survive. Names keep their case and values lose
// surrounding blanks, e.g. "X-A:  b " gives (X-A, b). Lines without a colon are dropped, and every
// line counts as consumed, so header parsing never aborts.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or a redirect came before.
    t->headers_.clear();
    return n;
  }
  if (line.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    // Obsolete line folding (RFC 9112 5.2): continues the previous value.
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    t->headers_.back().second += " ";
    t->headers_.back().second += more;
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers_.emplace_back(std::string(name), std::string(value));
  return n;
}

namespace {

// Every other libcurl error, including TLS and protocol failures, becomes Other.
TransportFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return TransportFailure::None;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::NoConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailure::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFailure::Cancelled;
    default:
      return TransportFailure::Other;
  }
}

}  // namespace

// Checks run in a fixed order: cancellation wins, then the body cap, whose abort shows up as a
// write error or as CURLE_FILESIZE_EXCEEDED, then the generic mapping. On failure status stays 0
// and body and headers stay empty. On success headers_ and body_ are moved out, so finish runs
// once per transfer.
Response Transfer::finish(CURL* easy, CURLcode code, std::chrono::milliseconds elapsed) {
  Response response;
  response.elapsed = elapsed;
  if (code != CURLE_OK) {
    if (abandoned_) {
      response.failure = TransportFailure::Cancelled;
      response.transport_error = std::string(kCancelledText);
    } else if (body_too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
      response.failure = TransportFailure::TooLarge;
      response.transport_error =
          "response body exceeds " + std::to_string(max_body_bytes_) + " bytes";
    } else {
      response.failure = failure_of(code);
      // Uses libcurl's detailed message when the error buffer holds one, and the code's generic
      // text otherwise.
      response.transport_error = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code);
      // OpenSSL's words when a TLS handshake meets a plain-HTTP server: most
      // often a base URL written without a scheme, which is taken as https://.
      if (code == CURLE_SSL_CONNECT_ERROR &&
          response.transport_error.find("wrong version number") != std::string::npos)
        response.transport_error += std::string(kPlainHttpHint);
    }
    return response;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<uint16_t>(status);
  response.headers = std::move(headers_);
  response.body = std::move(body_);
  return response;
}

}  // namespace detail

// Scans in received order, so the first of several same-named headers wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (strings::iequals(n, name)) return v;
  return std::nullopt;
}

struct Client::Impl {
  detail::Defaults defaults;
  std::shared_ptr<detail::SharedCaches> caches = std::make_shared<detail::SharedCaches>();

  std::mutex pool_mutex;
  std::vector<CURL*> idle;  // handles ready for reuse

  static constexpr size_t kMaxIdle = 8;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  // The reset clears every option from the previous request. The lock covers only the pool; a new
  // handle is created outside it when none is idle, and the result is null only if curl_easy_init
  // fails.
  CURL* borrow() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  // At most kMaxIdle handles are kept; one returned beyond that is destroyed.
  void give_back(CURL* h) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

// Enhancer, and any value not listed, gets the 60-second default and no User-Agent.
Client Client::create(Profile profile) {
  switch (profile) {
    case Profile::Indexing:
      return create(std::chrono::seconds(30), "");
    case Profile::Service:
      return create(std::nullopt, std::string(kUserAgent));
    case Profile::Enhancer:
      break;
  }
  return create(std::chrono::seconds(60), "");
}

Client Client::create(std::optional<std::chrono::milliseconds> timeout, std::string user_agent) {
  detail::ensure_curl_initialised();
  auto impl = std::make_shared<Impl>();
  impl->defaults.timeout = timeout;
  impl->defaults.user_agent = std::move(user_agent);
  impl->defaults.max_body_bytes = kMaxResponseBodyBytes;
  return Client(std::move(impl));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::optional<std::chrono::milliseconds> Client::default_timeout() const {
  return impl_ ? impl_->defaults.timeout : std::nullopt;
}

// A reference is returned, so a moved-from client needs a static empty string to refer to.
const std::string& Client::default_user_agent() const {
  static const std::string none;
  return impl_ ? impl_->defaults.user_agent : none;
}

size_t Client::max_body_bytes() const { return impl_ ? impl_->defaults.max_body_bytes : 0; }

void Client::set_max_body_bytes(size_t bytes) {
  if (impl_) impl_->defaults.max_body_bytes = bytes;
}

const std::shared_ptr<detail::SharedCaches>& Client::shared_caches() const {
  static const std::shared_ptr<detail::SharedCaches> none;
  return impl_ ? impl_->caches : none;
}

// Holds the share only for one request, so among concurrent senders one uses the shared caches and
// the rest use their handles' own. The inner scope ends the Transfer only after the handle's
// pointers into it are cleared.
Response Client::send(const Request& request, const std::function<bool()>& cancel) const {
  Response response;
  if (!impl_) {
    response.failure = TransportFailure::Other;
    response.transport_error = "HTTP client is not usable (moved from)";
    return response;
  }
  CURL* easy = impl_->borrow();
  if (easy == nullptr) {
    response.failure = TransportFailure::Other;
    response.transport_error = "failed to create HTTP request: curl_easy_init failed";
    return response;
  }
  CURLSH* share = impl_->caches->claim();
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  auto started = std::chrono::steady_clock::now();
  {
    detail::Transfer transfer;
    if (auto error = transfer.configure(easy, request, impl_->defaults)) {
      response.failure = TransportFailure::Other;
      response.transport_error = std::move(*error);
    } else {
      transfer.abandon_when(easy, &cancel);
      CURLcode code = curl_easy_perform(easy);
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      response = transfer.finish(easy, code, elapsed);
    }
    // The handle must not keep pointers into the transfer or the request.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
  }
  // The connection stays in the share; the idle handle must not point there.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  // The share is detached from the handle before release, so no other thread can claim it while
  // this handle still refers to it.
  if (share != nullptr) impl_->caches->release();
  impl_->give_back(easy);
  return response;
}

// The reason phrase follows the code after one space. Codes not listed, such as 306 or 599, give
// the bare number.
std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  std::string text = std::to_string(status);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

}  // namespace korvo::http
