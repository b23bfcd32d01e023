// Internal to src/http: the per-request state that Client and MultiDriver
// hand to libcurl (header list, error buffer, received headers and body) and
// the options both apply to an easy handle. One Transfer belongs to one easy
// handle on one thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "http/client.h"

namespace korvo::http::detail {

// Makes sure curl_global_init has run (once per process, thread-safe).
void ensure_curl_initialised();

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
  std::optional<std::string> configure(CURL* easy, const Request& request, const Defaults& defaults);

  // Builds the Response once libcurl has finished with `code`.
  Response finish(CURL* easy, CURLcode code, std::chrono::milliseconds elapsed);

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_header(char* data, size_t size, size_t count, void* self);

  curl_slist* header_list_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  Headers headers_;
  std::string body_;
  size_t max_body_bytes_ = 0;
  bool body_too_large_ = false;
};

}  // namespace korvo::http::detail
