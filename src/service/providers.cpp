/*
 * Sends one prompt-enhancement request to Claude, OpenAI or Gemini and pulls the answer text out
 * of the reply. The differences between providers live in a ProviderApi table of function
 * pointers, one static instance per provider, picked by api_of. call_provider runs the same steps
 * for all three: build the prompt, parse the history, build URL, headers and body, send once,
 * decode the answer, then finish the text. Each answer decoder checks every element of the
 * answer's array before it takes any text. Shape errors quote the whole response body.
 */
#include "service/providers.h"

#include "base/log.h"

namespace korvo::service {
namespace {

// Wraps one text as a Gemini content entry; ordered_json keeps "role" before "parts" in the dumped
// body.
nlohmann::ordered_json gemini_content(std::string_view role, const std::string& text) {
  nlohmann::ordered_json part = nlohmann::ordered_json::object();
  part["text"] = text;
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c["role"] = role;
  c["parts"] = nlohmann::ordered_json::array({part});
  return c;
}

// What tells the providers apart; everything else is one flow.
struct ProviderApi {
  std::string_view name;  // in messages: "Claude API request failed: ..."
  std::string_view log_target;
  // Takes the whole settings rather than only base_url, because Gemini puts the model into the
  // path while Claude and OpenAI use only base_url.
  std::string (*url)(const ThirdPartyConfig& settings);
  http::Headers (*headers)(const ThirdPartyConfig& settings);
  // Gemini's entry ignores the settings argument, since its model travels in the URL and not in
  // the body.
  std::string (*body)(const ThirdPartyConfig& settings, const std::string& user_prompt,
                      const std::vector<ChatMessage>& history);
  // Receives the raw response body and returns either the answer text or an error message that
  // quotes that body.
  Result<std::string> (*answer_text)(const std::string& body);
};

// The function-local statics are built once, on first call; C++ makes that first initialization
// thread-safe. They are returned by reference, so callers may keep the reference for the life of
// the program.
const ProviderApi& api_of(ModelProvider provider) {
  static const ProviderApi kClaude{
      "Claude",
      "korvod::service::claude",
      [](const ThirdPartyConfig& s) { return build_claude_url(s.base_url); },
      [](const ThirdPartyConfig& s) {
        // The token is placed as given, but each provider uses a different header for it:
        // x-api-key here, an Authorization "Bearer " value for OpenAI, and x-goog-api-key for
        // Gemini.
        return http::Headers{{"Content-Type", "application/json"},
                             {"x-api-key", s.token},
                             {"anthropic-version", "2023-06-01"}};
      },
      build_claude_body,
      claude_answer_text};
  static const ProviderApi kOpenAI{
      "OpenAI",
      "korvod::service::openai",
      [](const ThirdPartyConfig& s) { return build_openai_url(s.base_url); },
      [](const ThirdPartyConfig& s) {
        return http::Headers{{"Content-Type", "application/json"},
                             {"Authorization", "Bearer " + s.token}};
      },
      build_openai_body,
      openai_answer_text};
  static const ProviderApi kGemini{
      "Gemini",
      "korvod::service::gemini",
      [](const ThirdPartyConfig& s) { return build_gemini_url(s.base_url, s.model); },
      [](const ThirdPartyConfig& s) {
        return http::Headers{{"Content-Type", "application/json"}, {"x-goog-api-key", s.token}};
      },
      [](const ThirdPartyConfig&, const std::string& user_prompt,
         const std::vector<ChatMessage>& history) {
        return build_gemini_body(user_prompt, history);
      },
      gemini_answer_text};
  switch (provider) {
    case ModelProvider::Claude:
      return kClaude;
    case ModelProvider::OpenAI:
      return kOpenAI;
    case ModelProvider::Gemini:
      return kGemini;
  }
  // Reached only for a value outside the three enumerators, which then gets the Claude table.
  return kClaude;
}

}  // namespace

// ---- Claude: the messages API

std::string build_claude_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/messages";
}

std::string build_claude_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    // History roles are copied unchanged. The user prompt is always appended last, so an empty
    // history sends exactly one message.
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = settings.model;
  // The token limit is fixed here and is not read from settings.
  body["max_tokens"] = 4096;
  body["messages"] = std::move(messages);
  return dump_json(body);
}

// An error from parse_provider_answer is passed through unchanged. Only the later shape errors get
// the "Failed to parse Claude response" prefix and the full body.
Result<std::string> claude_answer_text(const std::string& body) {
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse Claude response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer("Claude", body);
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto content = shape::list_member(*root, "content", "");
  if (!content) return parse_failure(content.error());

  std::string text;
  // Every block must be an object with a string "type", and its "text" may be absent. Only "text"
  // blocks that have text are joined, with no separator: [{text "a"}, {tool_use}, {text "b"}]
  // gives "ab".
  for (size_t i = 0; i < (*content)->size(); ++i) {
    const auto& block = (**content)[i];
    std::string path = "content[" + std::to_string(i) + "]";
    if (auto ok = shape::expect_object(block, path); !ok) return parse_failure(ok.error());
    auto type = shape::text_member(block, "type", path);
    if (!type) return parse_failure(type.error());
    auto block_text = shape::optional_text_member(block, "text", path);
    if (!block_text) return parse_failure(block_text.error());
    if (*type == "text" && *block_text) text += **block_text;
  }
  // Fails when content is an empty array or every text is "". OpenAI and Gemini instead return an
  // empty string unchanged.
  if (text.empty()) return fail("Claude API returned empty response");
  return text;
}

// ---- OpenAI: chat completions

std::string build_openai_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/chat/completions";
}

std::string build_openai_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = settings.model;
  // The messages are built as for Claude, but the keys are dumped in the order model, messages,
  // max_tokens.
  body["messages"] = std::move(messages);
  body["max_tokens"] = 4096;
  return dump_json(body);
}

Result<std::string> openai_answer_text(const std::string& body) {
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse OpenAI response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer("OpenAI", body);
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto choices = shape::list_member(*root, "choices", "");
  if (!choices) return parse_failure(choices.error());

  // Every choice must decode, as the whole record does; only the first is used.
  std::optional<std::string> first;
  for (size_t i = 0; i < (*choices)->size(); ++i) {
    const auto& choice = (**choices)[i];
    std::string path = "choices[" + std::to_string(i) + "]";
    if (auto ok = shape::expect_object(choice, path); !ok) return parse_failure(ok.error());
    auto message = shape::object_member(choice, "message", path);
    if (!message) return parse_failure(message.error());
    auto content = shape::optional_text_member(**message, "content", path + ".message");
    if (!content) return parse_failure(content.error());
    // Only choice 0 fills first. If its content is missing or null, first stays empty and the call
    // fails even when later choices have content. A content of "" is returned as is.
    if (i == 0) first = std::move(*content);
  }
  // An empty choices array also ends here.
  if (!first) return fail("OpenAI API returned empty response");
  return std::move(*first);
}

// ---- Gemini: generateContent

std::string build_gemini_url(std::string_view base_url, std::string_view model) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1beta")) base_url.remove_suffix(7);
  return std::string(base_url) + "/v1beta/models/" + std::string(model) + ":generateContent";
}

std::string build_gemini_body(const std::string& user_prompt,
                              const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    // Only the role "assistant" becomes "model"; every other role string, unknown ones included,
    // is sent as "user".
    contents.push_back(gemini_content(m.role == "assistant" ? "model" : "user", m.content));
  }
  contents.push_back(gemini_content("user", user_prompt));
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["maxOutputTokens"] = 4096;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["contents"] = std::move(contents);
  body["generationConfig"] = std::move(config);
  return dump_json(body);
}

Result<std::string> gemini_answer_text(const std::string& body) {
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse Gemini response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer("Gemini", body);
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto candidates = shape::list_member(*root, "candidates", "");
  if (!candidates) return parse_failure(candidates.error());

  // The whole record must decode; the answer is the first part of the first
  // candidate.
  std::optional<std::string> first;
  for (size_t i = 0; i < (*candidates)->size(); ++i) {
    const auto& candidate = (**candidates)[i];
    std::string path = "candidates[" + std::to_string(i) + "]";
    if (auto ok = shape::expect_object(candidate, path); !ok) return parse_failure(ok.error());
    auto content = shape::object_member(candidate, "content", path);
    if (!content) return parse_failure(content.error());
    auto parts = shape::list_member(**content, "parts", path + ".content");
    if (!parts) return parse_failure(parts.error());
    for (size_t k = 0; k < (*parts)->size(); ++k) {
      const auto& part = (**parts)[k];
      std::string part_path = path + ".content.parts[" + std::to_string(k) + "]";
      if (auto ok = shape::expect_object(part, part_path); !ok) return parse_failure(ok.error());
      auto text = shape::optional_text_member(part, "text", part_path);
      if (!text) return parse_failure(text.error());
      // Only part 0 of candidate 0 is taken. If candidate 0 has no parts, the call fails with the
      // empty-response message even when later candidates carry text.
      if (i == 0 && k == 0) first = std::move(*text);
    }
  }
  if (!first) return fail("Gemini API returned empty response");
  return std::move(*first);
}

Result<std::string> call_provider(ModelProvider provider, const http::Client& client,
                                  const ThirdPartyConfig& settings, std::string_view prompt,
                                  std::string_view conversation_history) {
  const ProviderApi& api = api_of(provider);
  auto user_prompt = build_third_party_prompt(prompt);
  // A prompt that cannot be built returns its error before any request is made.
  if (!user_prompt) return user_prompt;
  auto history = parse_chat_history(conversation_history);

  // The URL, headers and body all come from the same settings, so base_url, model and token must
  // already be filled in.
  ProviderRequest request{api.name, api.url(settings), api.headers(settings),
                          api.body(settings, *user_prompt, history), settings.token};
  // Each provider logs under its own target, built as a std::string from the table entry.
  auto body = send_provider_request(client, request, *log::logger(std::string(api.log_target)));
  if (!body) return body;
  // The raw body goes to the provider's decoder only after a successful send; a transport failure
  // returns earlier through the line above.
  auto text = api.answer_text(*body);
  if (!text) return text;
  // The decoded text goes through finish_enhanced_text, and its result is the result of the whole
  // call.
  return finish_enhanced_text(*text);
}

}  // namespace korvo::service
