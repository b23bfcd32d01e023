// Client of the OpenAI chat completions API for prompt enhancement. Called only
// by the enhancement pipeline after it has read the provider settings; one
// request per call, never retried, never written to the request log. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "service/common.h"

namespace korvo::service {

// base without trailing "/" and without one final "/v1", then "/v1/chat/completions".
std::string build_openai_url(std::string_view base_url);

// {"model", "messages", "max_tokens": 4096}: the parsed conversation followed
// by the user prompt.
std::string build_openai_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history);

// The first choice's message content (an empty content is accepted); fails with
// "Failed to parse OpenAI response: {} - {}" or "OpenAI API returned empty response".
Result<std::string> openai_answer_text(const std::string& body);

Result<std::string> call_openai_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history);

}  // namespace korvo::service
