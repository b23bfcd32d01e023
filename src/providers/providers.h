// Clients of the model providers' chat APIs: Claude's messages API, OpenAI's
// chat completions and Gemini's generateContent. One request per call, never
// retried, never written to the request log; the caller builds the prompt and
// reads the answer text. Thread-safe. The providers differ only in their
// address, headers, body and answer shape (one table in providers.cpp, the
// functions below tested one by one); call_provider is the one flow around
// them.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat_message.h"
#include "base/error.h"
#include "http/client.h"

namespace korvo::providers {

enum class ModelProvider { Claude, OpenAI, Gemini };

// The provider's name in settings messages: "claude", "openai", "gemini".
std::string_view settings_name(ModelProvider provider);

// Settings of a model provider, from PROMPT_ENHANCER_BASE_URL,
// PROMPT_ENHANCER_TOKEN and PROMPT_ENHANCER_MODEL.
struct ThirdPartyConfig {
  std::string base_url;  // trimmed, no trailing "/"
  std::string token;     // trimmed
  std::string model;
};

// The default model of a provider.
std::string_view default_model(ModelProvider provider);

// Reads the provider settings now. Fails with "{VAR} environment variable is
// required for '{settings_name}' endpoint" when the base URL or token is
// unset, not UTF-8 or blank; a blank model gives the default one.
Result<ThirdPartyConfig> get_third_party_config(ModelProvider provider);

// Sends `user_prompt` after the conversation `history` to the model of
// `settings` at `provider`; gives the answer's text or the message of the
// failing step (see send_provider_request and the *_answer_text readers).
Result<std::string> call_provider(ModelProvider provider, const http::Client& client,
                                  const ThirdPartyConfig& settings, std::string_view user_prompt,
                                  const std::vector<ChatMessage>& history);

// ---- The steps of call_provider

// 401 gives "{provider} API key invalid or expired", 403 gives "{provider}
// access denied, API key may be disabled"; any other status gives nullopt.
std::optional<std::string> map_auth_error(int status, std::string_view provider);

// `text` with every occurrence of `secret` replaced by "<redacted>", for
// texts relayed from a provider that may echo the key it was sent. Secrets
// shorter than kMinRedactedSecret change nothing: no real key is that short,
// and replacing them would mangle ordinary text.
inline constexpr size_t kMinRedactedSecret = 8;
std::string redact_secret(std::string_view text, std::string_view secret);

// One provider request: the display name fills the messages ("Claude").
struct ProviderRequest {
  std::string_view display_name;
  std::string url;
  http::Headers headers;
  std::string body;
  std::string_view secret;  // the API key the headers carry
};

// Sends the request once and checks the answer: logs "Calling {} API: {url}"
// and "{} API call completed in {}ms" at INFO, then fails with
// "{} API request failed: {transport error}", the map_auth_error text, or
// "{} API failed: {status and reason} - {body}". Gives the body of a 2xx answer.
// A provider may echo the request's headers in what it answers, so the key
// is replaced by "<redacted>" in every text this gives, body included.
Result<std::string> send_provider_request(const http::Client& client,
                                          const ProviderRequest& request, spdlog::logger& log);

// ---- Claude

// base without trailing "/" and without one final "/v1", then "/v1/messages".
std::string build_claude_url(std::string_view base_url);

// The request body: {"model", "max_tokens": 4096, "messages"} with the
// conversation followed by the user prompt.
std::string build_claude_body(const ThirdPartyConfig& settings, std::string_view user_prompt,
                              const std::vector<ChatMessage>& history);

// The joined texts of the answer's "text" blocks; fails with
// "Failed to parse Claude response: {} - {}" or "Claude API returned empty response".
Result<std::string> claude_answer_text(const std::string& body);

// ---- OpenAI

// base without trailing "/" and without one final "/v1", then "/v1/chat/completions".
std::string build_openai_url(std::string_view base_url);

// {"model", "messages", "max_tokens": 4096}: the conversation followed by the
// user prompt.
std::string build_openai_body(const ThirdPartyConfig& settings, std::string_view user_prompt,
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
std::string build_gemini_body(std::string_view user_prompt,
                              const std::vector<ChatMessage>& history);

// The first part's text of the first candidate (an empty text is accepted);
// fails with "Failed to parse Gemini response: {} - {}" or "Gemini API returned
// empty response".
Result<std::string> gemini_answer_text(const std::string& body);

}  // namespace korvo::providers
