/*
 * Turns a prompt and a free-text conversation into one Gemini generateContent request, and reads
 * the enhanced text back out of the answer. call_gemini_endpoint fills the instruction template,
 * parses the history, builds the URL and body with the helpers below, and sends once through
 * send_provider_request. It then decodes the answer with gemini_answer_text and hands the text to
 * finish_enhanced_text. Each step returns the first failure unchanged, so no later step runs after
 * one fails.
 */
#include "service/gemini.h"

#include "base/log.h"

namespace korvo::service {
namespace {
constexpr std::string_view kName = "Gemini";

// Builds one Gemini content record, {"role", "parts": [{"text"}]}; ordered_json keeps role ahead
// of parts in the written JSON.
nlohmann::ordered_json content(std::string_view role, const std::string& text) {
  nlohmann::ordered_json part = nlohmann::ordered_json::object();
  part["text"] = text;
  nlohmann::ordered_json c = nlohmann::ordered_json::object();
  c["role"] = role;
  c["parts"] = nlohmann::ordered_json::array({part});
  return c;
}
}  // namespace

std::string build_gemini_url(std::string_view base_url, std::string_view model) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1beta")) base_url.remove_suffix(7);
  return std::string(base_url) + "/v1beta/models/" + std::string(model) + ":generateContent";
}

std::string build_gemini_body(const std::string& user_prompt, const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json contents = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    // Gemini names the assistant side "model"; every role other than "assistant" is sent as
    // "user".
    contents.push_back(content(m.role == "assistant" ? "model" : "user", m.content));
  }
  // The filled prompt is always the last turn, after the whole history.
  contents.push_back(content("user", user_prompt));
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["maxOutputTokens"] = 4096;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["contents"] = std::move(contents);
  body["generationConfig"] = std::move(config);
  return dump_json(body);
}

Result<std::string> gemini_answer_text(const std::string& body) {
  // Shape errors get the Gemini prefix and the answer body appended here; errors from
  // parse_provider_answer already carry their own text and are returned as they are.
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse Gemini response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer(kName, body);
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto candidates = shape::list_member(*root, "candidates", "");
  if (!candidates) return parse_failure(candidates.error());

  // The whole record must decode; the answer is the first part of the first
  // candidate.
  std::optional<std::string> first;
  // Every candidate and every part is checked, so a malformed later entry fails the call even
  // though only candidates[0].content.parts[0] is kept.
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
      // A missing or null text in that first part assigns nullopt. That leads to the
      // empty-response failure below, as does an empty candidates list or a first candidate with
      // no parts.
      if (i == 0 && k == 0) first = std::move(*text);
    }
  }
  if (!first) return fail("Gemini API returned empty response");
  return std::move(*first);
}

Result<std::string> call_gemini_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history) {
  auto user_prompt = build_third_party_prompt(prompt);
  if (!user_prompt) return user_prompt;
  auto history = parse_chat_history(conversation_history);

  // The token goes in the x-goog-api-key header and also as the secret, so send_provider_request
  // replaces it in every text it gives, including the body that parse failures quote.
  ProviderRequest request{kName, build_gemini_url(settings.base_url, settings.model),
                          {{"Content-Type", "application/json"}, {"x-goog-api-key", settings.token}},
                          build_gemini_body(*user_prompt, history),
                          settings.token};
  auto body = send_provider_request(client, request, *log::logger("korvod::service::gemini"));
  if (!body) return body;
  auto text = gemini_answer_text(*body);
  if (!text) return text;
  // Tags are extracted and tool names replaced only after the answer has decoded without failure.
  return finish_enhanced_text(*text);
}

}  // namespace korvo::service
