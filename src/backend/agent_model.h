// A small model-provider client for korvo-backend's agents: one prompt in,
// the model's text out, over the Claude messages, OpenAI chat completions or
// Gemini generateContent API at an operator-configured base URL. Blocking;
// any request thread may call it (each call uses its own curl handle).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "base/error.h"

namespace korvo::backend {

enum class ModelProvider { Claude, OpenAI, Gemini };

struct ModelTarget {
  ModelProvider provider = ModelProvider::OpenAI;
  std::string url;  // the full request URL
  std::string token;
  std::string model;
};

// The model to ask, or nullopt when no provider is configured (base URL or
// token blank). KORVO_ENHANCER_ENDPOINT picks the API ("claude", "openai",
// "gemini"; anything else means the OpenAI chat completions API, which most
// compatible servers speak); a blank model name gives the provider's default.
std::optional<ModelTarget> model_target(const ModelSettings& settings);

// The request URL: trailing "/" removed, then one "/v1" (Claude, OpenAI) or
// "/v1beta" (Gemini) suffix, then the API path.
std::string model_url(ModelProvider provider, std::string_view base_url, std::string_view model);

// The request body for one user prompt.
std::string model_request_body(const ModelTarget& target, std::string_view prompt);
// The text of an answer body; fails when it does not decode or has no text.
Result<std::string> model_reply_text(ModelProvider provider, std::string_view body);

// Sends the prompt and gives the reply text. Failure messages name the
// provider and never contain the token.
Result<std::string> ask_model(const ModelTarget& target, std::string_view prompt,
                              std::chrono::seconds timeout = std::chrono::seconds(120));

std::string_view provider_name(ModelProvider provider);

}  // namespace korvo::backend
