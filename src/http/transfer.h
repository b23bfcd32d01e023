// Internal to src/http: the per-request state that Client and MultiDriver
// hand to libcurl (header list, error buffer, received headers and body) and
// the options both apply to an easy handle. One Transfer belongs to one easy
// handle on one thread at a time.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "http/client.h"

namespace korvo::http::detail {

// Makes sure curl_global_init has run (once per process, thread-safe).
void ensure_curl_initialised();

// The caches that every copy of a Client and the drivers made from it share:
// DNS answers, TLS sessions and live connections, in one curl share object.
// libcurl supports a shared connection cache for one thread at a time only,
// so a transfer claims the share first; one that finds it claimed (another
// thread is sending) runs with its handle's own caches instead. A driver
// claims it for its lifetime. Never fails: without a share object every
// transfer simply keeps its own caches.
class SharedCaches {
 public:
  SharedCaches();
  ~SharedCaches();
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  // The share object, or nullptr when the caller must do without it. A
  // non-null answer must be handed back with release() once the transfers
  // that use it have been removed from their handles.
  CURLSH* claim();
  void release();

 private:
  CURLSH* share_ = nullptr;
  std::atomic<bool> claimed_{false};
};

// What a client applies to every request unless the request says otherwise.
struct Defaults {
  std::optional<std::chrono::milliseconds> timeout;
  std::string user_agent;  // empty: no User-Agent unless the request sets one
  size_t max_body_bytes = 0;
};

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Sets every option of `easy` for `request`. libcurl keeps pointers into
  // `request` and into this Transfer: both must stay put until the transfer
  // ends. Fails with a transport error text (no request is sent) when the
  // request cannot be expressed, e.g. a header with a line break.
  std::optional<std::string> configure(CURL* easy, const Request& request,
                                       const Defaults& defaults);

  // From now on the transfer is abandoned as soon as `cancelled` returns
  // true (libcurl asks several times a second). `cancelled` must outlive the
  // transfer. Call after configure().
  void abandon_when(CURL* easy, const std::function<bool()>* cancelled);

  // Builds the Response once libcurl has finished with `code`.
  Response finish(CURL* easy, CURLcode code, std::chrono::milliseconds elapsed);

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  curl_slist* header_list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  Headers headers_;
  std::string body_;
  size_t max_body_bytes_ = 0;
  bool body_too_large_ = false;
  const std::function<bool()>* cancelled_ = nullptr;
  bool abandoned_ = false;
};

}  // namespace korvo::http::detail
