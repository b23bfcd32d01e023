// Clients of the model providers' chat APIs for prompt enhancement: Claude's
// messages API, OpenAI's chat completions and Gemini's generateContent.
// Called only by the enhancement pipeline after it has read the provider
// settings; one request per call, never retried, never written to the
// request log. Thread-safe. The providers differ only in their address,
// headers, body and answer shape (the functions below, tested one by one);
// call_provider is the one flow around them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "service/common.h"

namespace korvo::service {

enum class ModelProvider { Claude, OpenAI, Gemini };

// Enhances `prompt` with the model of `settings` at `provider`; gives the
// enhanced prompt or the message of the failing step.
Result<std::string> call_provider(ModelProvider provider, const http::Client& client,
                                  const ThirdPartyConfig& settings, std::string_view prompt,
                                  std::string_view conversation_history);

// ---- Claude

// base without trailing "/" and without one final "/v1", then "/v1/messages".
std::string build_claude_url(std::string_view base_url);

// The request body: {"model", "max_tokens": 4096, "messages"} with the parsed
// conversation followed by the user prompt.
std::string build_claude_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history);

// The joined texts of the answer's "text" blocks; fails with
// "Failed to parse Claude response: {} - {}" or "Claude API returned empty response".
Result<std::string> claude_answer_text(const std::string& body);

// ---- OpenAI

// base without trailing "/" and without one final "/v1", then "/v1/chat/completions".
std::string build_openai_url(std::string_view base_url);

// {"model", "messages", "max_tokens": 4096}: the parsed conversation followed
// by the user prompt.
std::string build_openai_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history);

// The first choice's message content (an empty content is accepted); fails with
// "Failed to parse OpenAI response: {} - {}" or "OpenAI API returned empty response".
Result<std::string> openai_answer_text(const std::string& body);

// ---- Gemini

// base without trailing "/" and without one final "/v1beta", then
// "/v1beta/models/{model}:generateContent" (the model inserted as is).
std::string build_gemini_url(std::string_view base_url, std::string_view model);

// {"contents": [{"role": "user"|"model", "parts": [{"text"}]}...],
//  "generationConfig": {"maxOutputTokens": 4096}}.
std::string build_gemini_body(const std::string& user_prompt,
                              const std::vector<ChatMessage>& history);

// The first part's text of the first candidate (an empty text is accepted);
// fails with "Failed to parse Gemini response: {} - {}" or "Gemini API returned
// empty response".
Result<std::string> gemini_answer_text(const std::string& body);

}  // namespace korvo::service
