// Identifiers and the header set of requests to the indexing service
// (/batch-upload, /agents/codebase-retrieval, /prompt-enhancer, /chat-stream).
// Every function is thread-safe; the session ids are made once per process.
#pragma once

#include <string>
#include <string_view>

#include "http/client.h"

namespace korvo::http {

// A fresh random version-4 UUID (36 characters, lower case): one per request
// and again per retry attempt.
std::string generate_request_id();

// The two independent session ids of the process.
enum class SessionKind {
  IndexManager,    // /batch-upload, /agents/codebase-retrieval
  PromptEnhancer,  // /prompt-enhancer, /chat-stream
};

// Made on first use (exactly once, even when first asked from several threads
// at once) and then returned unchanged until the process ends.
const std::string& get_session_id(SessionKind kind);

// The indexing-service header set, in the order it goes on the wire:
// Content-Type, User-Agent, x-request-id, x-request-session-id, Authorization.
Headers indexing_headers(std::string_view token, std::string_view request_id,
                         std::string_view session_id);

}  // namespace korvo::http
