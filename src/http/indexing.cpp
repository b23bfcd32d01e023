/*
 * Makes request and session ids from random version-4 UUIDs and builds the header list for calls
 * to the indexing service.
 */
#include "http/indexing.h"

#include "base/uuid.h"

namespace korvo::http {

std::string generate_request_id() { return new_uuid_v4(); }

const std::string& get_session_id(SessionKind kind) {
  // Function-local statics: initialised once, thread-safe (C++11 and later).
  if (kind == SessionKind::IndexManager) {
    // Each kind has its own const static, so the two session ids are made separately and stay
    // unchanged afterwards.
    static const std::string index_manager = new_uuid_v4();
    return index_manager;
  }
  static const std::string prompt_enhancer = new_uuid_v4();
  return prompt_enhancer;
}

// The braced list fixes the order of the headers.
Headers indexing_headers(std::string_view token, std::string_view request_id,
                         std::string_view session_id) {
  return {
      {"Content-Type", "application/json"},
      {"User-Agent", std::string(kUserAgent)},
      {"x-request-id", std::string(request_id)},
      {"x-request-session-id", std::string(session_id)},
      {"Authorization", "Bearer " + std::string(token)},
  };
}

}  // namespace korvo::http
