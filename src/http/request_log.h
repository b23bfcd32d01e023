// The optional HTTP request log: human-readable records of indexing-service
// exchanges appended to <project>/.korvod/http_requests.log, with secrets in
// headers masked. Switched on by KORVO_HTTP_LOG. Callable from any thread;
// one process-wide lock keeps records whole. Logging never fails a request.
//
//   if (request_log::is_enabled()) {
//     request_log::log_request(root, request_log::from_request(req),
//                              request_log::from_response(resp, /*with_body=*/true), resp.elapsed);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"

namespace korvo::http::request_log {

struct LoggedRequest {
  std::string method;
  std::string url;
  Headers headers;  // as sent, in order; masked when written
  std::optional<std::string> body;
};

struct LoggedResponse {
  uint16_t status = 0;
  Headers headers;  // see extract_response_headers
  std::optional<std::string> body;
};

// Whether the log is on: KORVO_HTTP_LOG read once per process; on when,
// trimmed and lower-cased, it is "1", "on", "yes" or "true".
bool is_enabled();
// The switch rule itself (nullopt: unset or not valid UTF-8).
bool switch_value(std::optional<std::string_view> raw);
// Test hook: forces is_enabled() to `value`; nullopt returns to the environment.
void override_enabled_for_testing(std::optional<bool> value);

// Appends one record to <project_root>/.korvod/http_requests.log (or
// ./.korvod/http_requests.log without a root). Failures become WARN lines
// ("Failed to create .korvod directory: {}", "Failed to write HTTP log: {}").
void log_request(const std::optional<std::filesystem::path>& project_root,
                 const LoggedRequest& request, const std::optional<LoggedResponse>& response,
                 std::chrono::milliseconds elapsed,
                 const std::optional<std::string>& error = std::nullopt);

// The record text, with the timestamp given ("2024-05-01 14:03:07.412").
std::string format_record(const LoggedRequest& request,
                          const std::optional<LoggedResponse>& response,
                          std::chrono::milliseconds elapsed,
                          const std::optional<std::string>& error, std::string_view timestamp);

// Local time as "%Y-%m-%d %H:%M:%S" plus milliseconds ("2024-05-01 14:03:07.412").
std::string format_timestamp(std::chrono::system_clock::time_point when);

// "****", "Bearer ****", or the first and last four characters around "...".
std::string mask_token(std::string_view value);
// Authorization, Proxy-Authorization, X-Api-Key, X-Goog-Api-Key,
// X-Auth-Token, Cookie and Set-Cookie, in any letter case.
bool is_sensitive_header(std::string_view name);

// Pretty-prints JSON (two-space indent); other text is left as is. Beyond
// 10000 bytes the text is cut at a character boundary and a note with the
// full length is added.
std::string format_body(std::string_view body);

// Every answer header in order; a value that is not all tab and visible ASCII
// becomes "<binary>".
Headers extract_response_headers(const Headers& headers);

// Records built from what went on the wire. The body of an answer is kept
// only when `with_body`.
LoggedRequest from_request(const Request& request);
LoggedResponse from_response(const Response& response, bool with_body);

}  // namespace korvo::http::request_log
