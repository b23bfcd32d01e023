/*
 * Builds, sends and reads one Claude messages request for prompt enhancement. call_claude_endpoint
 * renders the enhancement prompt and parses the conversation text into role-tagged messages. It
 * then builds the URL, headers and body and hands them to send_provider_request. Finally it reads
 * the joined text blocks from the answer and passes them through finish_enhanced_text. Each
 * failing step's error is returned unchanged, and the token travels both in the x-api-key header
 * and as the secret redacted from relayed text.
 */
#include "service/claude.h"

#include "base/log.h"

namespace korvo::service {
namespace {
constexpr std::string_view kName = "Claude";
}  // namespace

std::string build_claude_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/v1/messages";
}

std::string build_claude_body(const ThirdPartyConfig& settings, const std::string& user_prompt,
                              const std::vector<ChatMessage>& history) {
  // ordered_json keeps insertion order, so the body always reads model, max_tokens, messages.
  // History roles and contents are copied as given, and the prompt is always the last user
  // message.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const ChatMessage& m : history) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = settings.model;
  body["max_tokens"] = 4096;
  body["messages"] = std::move(messages);
  return dump_json(body);
}

Result<std::string> claude_answer_text(const std::string& body) {
  // Every shape failure carries the whole raw body after " - ", so the message shows what the
  // provider actually sent.
  auto parse_failure = [&](const Error& e) {
    return fail("Failed to parse Claude response: " + e.message() + " - " + body);
  };
  auto root = parse_provider_answer(kName, body);
  // A body that is not JSON already has its provider-named message from parse_provider_answer, so
  // it is passed on as is.
  if (!root) return std::unexpected(root.error());
  if (auto ok = shape::expect_object(*root, ""); !ok) return parse_failure(ok.error());
  auto content = shape::list_member(*root, "content", "");
  if (!content) return parse_failure(content.error());

  std::string text;
  // Each block must be an object with a string "type", and a present non-null "text" must be a
  // string even in non-text blocks. Only "text" blocks contribute, joined with no separator: "Add
  // " and "tests." give "Add tests.".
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
  // This is reached when the text is empty after joining: no blocks, no text blocks, or only empty
  // or missing texts.
  if (text.empty()) return fail("Claude API returned empty response");
  return text;
}

Result<std::string> call_claude_endpoint(const http::Client& client, const ThirdPartyConfig& settings,
                                         std::string_view prompt,
                                         std::string_view conversation_history) {
  auto user_prompt = build_third_party_prompt(prompt);
  // This fails only when the template lacks its placeholder; the conversation parse itself cannot
  // fail.
  if (!user_prompt) return user_prompt;
  auto history = parse_chat_history(conversation_history);

  ProviderRequest request{kName, build_claude_url(settings.base_url),
                          {{"Content-Type", "application/json"},
                           {"x-api-key", settings.token},
                           {"anthropic-version", "2023-06-01"}},
                          build_claude_body(settings, *user_prompt, history),
                          settings.token};
  auto body = send_provider_request(client, request, *log::logger("korvod::service::claude"));
  if (!body) return body;
  auto text = claude_answer_text(*body);
  if (!text) return text;
  // The raw answer is cut down to its tagged enhanced prompt when one is present, and the tool
  // names are rewritten.
  return finish_enhanced_text(*text);
}

}  // namespace korvo::service
