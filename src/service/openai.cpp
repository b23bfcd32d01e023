/*
 * Turns a prompt and a free-text conversation into one OpenAI chat completions request, and reads
 * the enhanced text back from the answer. call_openai_endpoint fills the instruction template,
 * parses the history, builds the URL and body, and sends once through send_provider_request. It
 * then decodes with openai_answer_text and passes the text to finish_enhanced_text, returning the
 * first failure unchanged.
 */
#include "service/openai.h"

#include "base/log.h"

namespace korvo::service {
namespace {
constexpr std::string_view kName = "OpenAI";
}  // namespace

std::string build_openai_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/chat/completions";
}

std::string build_openai_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    // History roles are sent exactly as parse_chat_history gave them.
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  // The filled prompt is always the final user message.
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = settings.model;
  body["messages"] = std::move(messages);
  body["max_tokens"] = 4096;
  return dump_json(body);
}

Result<std::string> openai_answer_text(const std::string& body) {
  // Wraps shape errors with the OpenAI prefix and the answer body; errors from
  // parse_provider_answer pass through with their own text.
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse OpenAI response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer(kName, body);
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto choices = shape::list_member(*root, "choices", "");
  if (!choices) return parse_failure(choices.error());

  // Every choice must decode, as the whole record does; only the first is used.
  std::optional<std::string> first;
  // Every choice is validated, though only choices[0] is used. A null or absent content in it, or
  // an empty choices list, leaves first unset and gives the empty-response failure.
  for (size_t i = 0; i < (*choices)->size(); ++i) {
    const auto& choice = (**choices)[i];
    std::string path = "choices[" + std::to_string(i) + "]";
    if (auto ok = shape::expect_object(choice, path); !ok) return parse_failure(ok.error());
    auto message = shape::object_member(choice, "message", path);
    if (!message) return parse_failure(message.error());
    auto content = shape::optional_text_member(**message, "content", path + ".message");
    if (!content) return parse_failure(content.error());
    if (i == 0) first = std::move(*content);
  }
  if (!first) return fail("OpenAI API returned empty response");
  return std::move(*first);
}

Result<std::string> call_openai_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history) {
  auto user_prompt = build_third_party_prompt(prompt);
  if (!user_prompt) return user_prompt;
  auto history = parse_chat_history(conversation_history);

  // The token is sent as a Bearer Authorization header and also as the secret, so
  // send_provider_request replaces it in every text it gives.
  ProviderRequest request{kName, build_openai_url(settings.base_url),
                          {{"Content-Type", "application/json"},
                           {"Authorization", "Bearer " + settings.token}},
                          build_openai_body(settings, *user_prompt, history),
                          settings.token};
  auto body = send_provider_request(client, request, *log::logger("korvod::service::openai"));
  if (!body) return body;
  auto text = openai_answer_text(*body);
  if (!text) return text;
  return finish_enhanced_text(*text);
}

}  // namespace korvo::service
