// Client of the Gemini generateContent API for prompt enhancement. Called only
// by the enhancement pipeline after it has read the provider settings; one
// request per call, never retried, never written to the request log. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "service/common.h"

namespace korvo::service {

// base without trailing "/" and without one final "/v1beta", then
// "/v1beta/models/{model}:generateContent" (the model inserted as is).
std::string build_gemini_url(std::string_view base_url, std::string_view model);

// {"contents": [{"role": "user"|"model", "parts": [{"text"}]}...],
//  "generationConfig": {"maxOutputTokens": 4096}}.
std::string build_gemini_body(const std::string& user_prompt, const std::vector<ChatMessage>& history);

// The first part's text of the first candidate (an empty text is accepted);
// fails with "Failed to parse Gemini response: {} - {}" or "Gemini API returned
// empty response".
Result<std::string> gemini_answer_text(const std::string& body);

Result<std::string> call_gemini_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history);

}  // namespace korvo::service
