// Client of the Claude messages API for prompt enhancement. Called only by the
// enhancement pipeline after it has read the provider settings; one request per
// call, never retried, never written to the request log. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "service/common.h"

namespace korvo::service {

// base without trailing "/" and without one final "/v1", then "/v1/messages".
std::string build_claude_url(std::string_view base_url);

// The request body: {"model", "max_tokens": 4096, "messages"} with the parsed
// conversation followed by the user prompt.
std::string build_claude_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history);

// The joined texts of the answer's "text" blocks; fails with
// "Failed to parse Claude response: {} - {}" or "Claude API returned empty response".
Result<std::string> claude_answer_text(const std::string& body);

// Enhances `prompt` with the Claude model of `settings`; gives the enhanced
// prompt or the message of the failing step.
Result<std::string> call_claude_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history);

}  // namespace korvo::service
