/*
 * Sends a prompt and chat history to one of three hosted model APIs and returns the reply text. A
 * ProviderApi record per provider holds its URL, header, body and answer-decoding functions.
 * call_provider builds a ProviderRequest from that record, send_provider_request posts it and maps
 * transport, auth and status failures, and the provider's decoder pulls the text out of the JSON
 * answer. Settings come from environment variables through get_third_party_config, whose result
 * call_provider needs. The settings token doubles as the secret masked out of error text.
 */
#include "providers/providers.h"

#include <chrono>

#include "base/json_depth.h"
#include "base/json_shape.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/utf8.h"

namespace korvo::providers {
namespace {

using ordered_json = nlohmann::ordered_json;

// What tells the providers apart; everything else is one flow.
struct ProviderApi {
  std::string_view name;           // in messages: "Claude API request failed: ..."
  std::string_view settings_name;  // in settings messages: "... for 'claude' endpoint"
  std::string_view default_model;
  std::string_view log_target;
  // Each function takes the settings built by get_third_party_config. Only Gemini's url reads the
  // model, because its model goes in the path instead of the body.
  std::string (*url)(const ThirdPartyConfig& settings);
  http::Headers (*headers)(const ThirdPartyConfig& settings);
  std::string (*body)(const ThirdPartyConfig& settings, std::string_view user_prompt,
                      const std::vector<ChatMessage>& history);
  // Turns a 2xx answer body into the reply text, or fails with a message naming the provider.
  Result<std::string> (*answer_text)(const std::string& body);
};

// The records are function-local statics, built once on first use and returned by reference, so
// the string_views copied from them stay valid for the whole run.
const ProviderApi& api_of(ModelProvider provider) {
  static const ProviderApi kClaude{
      "Claude",
      "claude",
      "claude-sonnet-4-5-20250929",
      "korvod::providers::claude",
      [](const ThirdPartyConfig& s) { return build_claude_url(s.base_url); },
      [](const ThirdPartyConfig& s) {
        return http::Headers{{"Content-Type", "application/json"},
                             {"x-api-key", s.token},
                             {"anthropic-version", "2023-06-01"}};
      },
      build_claude_body,
      claude_answer_text};
  static const ProviderApi kOpenAI{
      "OpenAI",
      "openai",
      "gpt-5.2-codex",
      "korvod::providers::openai",
      [](const ThirdPartyConfig& s) { return build_openai_url(s.base_url); },
      [](const ThirdPartyConfig& s) {
        return http::Headers{{"Content-Type", "application/json"},
                             {"Authorization", "Bearer " + s.token}};
      },
      build_openai_body,
      openai_answer_text};
  static const ProviderApi kGemini{
      "Gemini",
      "gemini",
      "gemini-3-flash-preview",
      "korvod::providers::gemini",
      [](const ThirdPartyConfig& s) { return build_gemini_url(s.base_url, s.model); },
      [](const ThirdPartyConfig& s) {
        return http::Headers{{"Content-Type", "application/json"}, {"x-goog-api-key", s.token}};
      },
      [](const ThirdPartyConfig&, std::string_view user_prompt,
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
  // Reached only for a value outside the three enumerators, which falls back to the Claude record.
  return kClaude;
}

// An environment value that is set and valid UTF-8, trimmed of Unicode white
// space; empty when unset, invalid or blank.
std::string env_setting(const char* name) {
  // Unset and non-UTF-8 values both become empty, which callers treat the same as a blank setting.
  auto value = strings::get_env(name);
  if (!value || !utf8::is_valid(*value)) return "";
  return std::string(text::trim_unicode(*value));
}

// base without trailing "/" and without one final "/{version}", then
// "/{version}{path}".
std::string versioned_url(std::string_view base_url, std::string_view version,
                          std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.size() > version.size() && base_url.ends_with(version) &&
      base_url[base_url.size() - version.size() - 1] == '/') {
    base_url.remove_suffix(version.size() + 1);
  }
  return std::string(base_url) + "/" + std::string(version) + std::string(path);
}

// The conversation followed by the user prompt, as {"role", "content"} messages.
ordered_json chat_messages(std::string_view user_prompt, const std::vector<ChatMessage>& history) {
  // History roles are passed through as given, and the new user prompt always goes last.
  ordered_json messages = ordered_json::array();
  for (const ChatMessage& m : history) {
    messages.push_back({{"role", m.role}, {"content", m.content}});
  }
  messages.push_back({{"role", "user"}, {"content", user_prompt}});
  return messages;
}

// Builds one Gemini content entry: a role with a single text part.
ordered_json gemini_content(std::string_view role, std::string_view text) {
  ordered_json part = ordered_json::object();
  part["text"] = text;
  ordered_json c = ordered_json::object();
  c["role"] = role;
  c["parts"] = ordered_json::array({part});
  return c;
}

// Reads the text of one item of an answer's list at `path` ("choices[0]");
// nullopt when the item carries none.
using ItemReader = Result<std::optional<std::string>> (*)(const nlohmann::json& item,
                                                          const std::string& path);

// The texts of the items of the list `list_key` of an answer object, in
// order. The whole record must decode: any failure gives "Failed to parse
// {name} response: {reason} - {body}".
Result<std::vector<std::optional<std::string>>> answer_items(std::string_view name,
                                                             const std::string& body,
                                                             const char* list_key,
                                                             ItemReader read_item) {
  // Every failure appends the full raw body after the reason, so the message shows what came back.
  auto parse_failure = [&](const std::string& reason) {
    return fail("Failed to parse " + std::string(name) + " response: " + reason + " - " + body);
  };
  nlohmann::json root;
  try {
    // Parser errors arrive as nlohmann exceptions and are turned into the named failure here
    // instead of escaping.
    root = json_depth::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return parse_failure(e.what());
  }
  // The root must be an object holding a list under list_key; missing either one fails the whole
  // answer.
  if (auto ok = json_shape::expect_object(root, ""); !ok)
    return parse_failure(ok.error().message());
  auto list = json_shape::list_member(root, list_key, "");
  if (!list) return parse_failure(list.error().message());

  std::vector<std::optional<std::string>> texts;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    // Gives paths such as choices[2], so a decode error points at the exact item.
    const std::string path = std::string(list_key) + "[" + std::to_string(i) + "]";
    const nlohmann::json& item = (**list)[i];
    if (auto ok = json_shape::expect_object(item, path); !ok) {
      return parse_failure(ok.error().message());
    }
    // Items whose reader gives nullopt are still pushed, so positions in texts match positions in
    // the list.
    auto text = read_item(item, path);
    if (!text) return parse_failure(text.error().message());
    texts.push_back(std::move(*text));
  }
  return texts;
}

// The first item's text, which may be empty but must be there.
Result<std::string> first_text(std::string_view name,
                               Result<std::vector<std::optional<std::string>>> texts) {
  // A decode failure passes through unchanged. An empty list, or a first item without text,
  // becomes the empty-response failure, while a present empty string counts as success.
  if (!texts) return std::unexpected(texts.error());
  if (texts->empty() || !texts->front()) {
    return fail(std::string(name) + " API returned empty response");
  }
  return std::move(*texts->front());
}

}  // namespace

std::string_view settings_name(ModelProvider provider) { return api_of(provider).settings_name; }

std::string_view default_model(ModelProvider provider) { return api_of(provider).default_model; }

Result<ThirdPartyConfig> get_third_party_config(ModelProvider provider) {
  // A value counts as missing when it is unset, not valid UTF-8 or only white space; the error
  // names both the variable and the provider.
  auto required = [&](const char* name) -> Result<std::string> {
    std::string value = env_setting(name);
    if (value.empty()) {
      return fail(std::string(name) + " environment variable is required for '" +
                  std::string(settings_name(provider)) + "' endpoint");
    }
    return value;
  };
  // The base URL is checked before the token, so when both are missing only the base URL error is
  // reported.
  auto base_url = required("PROMPT_ENHANCER_BASE_URL");
  if (!base_url) return std::unexpected(base_url.error());
  auto token = required("PROMPT_ENHANCER_TOKEN");
  if (!token) return std::unexpected(token.error());

  ThirdPartyConfig settings;
  while (!base_url->empty() && base_url->back() == '/') base_url->pop_back();
  settings.base_url = std::move(*base_url);
  settings.token = std::move(*token);
  // The model is optional; a blank value falls back to the provider's default.
  settings.model = env_setting("PROMPT_ENHANCER_MODEL");
  if (settings.model.empty()) settings.model = std::string(default_model(provider));
  return settings;
}

std::optional<std::string> map_auth_error(int status, std::string_view provider) {
  // Only 401 and 403 get these texts. send_provider_request checks them before the generic status
  // check, so these errors never include the body.
  if (status == 401) return std::string(provider) + " API key invalid or expired";
  if (status == 403) return std::string(provider) + " access denied, API key may be disabled";
  return std::nullopt;
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Secrets shorter than kMinRedactedSecret are returned untouched. Longer ones are replaced left
  // to right without overlap: with secret abcd, the text xabcdabcdy becomes
  // x<redacted><redacted>y.
  if (secret.size() < kMinRedactedSecret) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(secret, pos)) != std::string_view::npos;
       pos = hit + secret.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append("<redacted>");
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::string> send_provider_request(const http::Client& client,
                                          const ProviderRequest& request, spdlog::logger& log) {
  const std::string name(request.display_name);
  http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.headers = request.headers;
  req.body = request.body;

  // Only the URL is logged, never the headers that carry the token.
  log.info("Calling {} API: {}", name, request.url);
  auto started = std::chrono::steady_clock::now();
  http::Response resp = client.send(req);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log.info("{} API call completed in {}ms", name, elapsed.count());

  // When no response arrives, the transport error text is returned with the secret masked.
  if (!resp.arrived()) {
    return fail(name +
                " API request failed: " + redact_secret(resp.transport_error, request.secret));
  }
  if (auto auth = map_auth_error(resp.status, name)) return fail(std::move(*auth));
  // The body is masked even on success, so the decoder and any parse-failure message that quotes
  // the body only ever see the masked text.
  std::string body = redact_secret(resp.body, request.secret);
  // Any status outside 200 to 299, including redirects, counts as a failure, and the status text
  // and masked body go into the message.
  if (resp.status < 200 || resp.status > 299) {
    return fail(name + " API failed: " + http::status_text(resp.status) + " - " + body);
  }
  return body;
}

// ---- Claude: the messages API

std::string build_claude_url(std::string_view base_url) {
  return versioned_url(base_url, "v1", "/messages");
}

std::string build_claude_body(const ThirdPartyConfig& settings, std::string_view user_prompt,
                              const std::vector<ChatMessage>& history) {
  ordered_json body = ordered_json::object();
  body["model"] = settings.model;
  body["max_tokens"] = 4096;
  body["messages"] = chat_messages(user_prompt, history);
  // ordered_json keeps keys in insertion order, so the body always lists model, max_tokens and
  // then messages.
  return json_shape::dump(body);
}

// Every block must have a text type and, when present, a text field that is a string. Only blocks
// whose type is text add to the answer, and their texts are joined in order. The reply fails as
// empty only when that join is empty, even if decoding succeeded.
Result<std::string> claude_answer_text(const std::string& body) {
  auto blocks = answer_items("Claude", body, "content",
                             [](const nlohmann::json& block,
                                const std::string& path) -> Result<std::optional<std::string>> {
                               auto type = json_shape::text_member(block, "type", path);
                               if (!type) return std::unexpected(type.error());
                               auto text = json_shape::optional_text_member(block, "text", path);
                               if (!text) return text;
                               if (*type != "text")
                                 return std::optional<std::string>();  // tool use and the like
                               return text;
                             });
  if (!blocks) return std::unexpected(blocks.error());
  std::string text;
  for (const auto& block : *blocks) {
    if (block) text += *block;
  }
  if (text.empty()) return fail("Claude API returned empty response");
  return text;
}

// ---- OpenAI: chat completions

std::string build_openai_url(std::string_view base_url) {
  return versioned_url(base_url, "v1", "/chat/completions");
}

std::string build_openai_body(const ThirdPartyConfig& settings, std::string_view user_prompt,
                              const std::vector<ChatMessage>& history) {
  ordered_json body = ordered_json::object();
  body["model"] = settings.model;
  body["messages"] = chat_messages(user_prompt, history);
  body["max_tokens"] = 4096;
  return json_shape::dump(body);
}

Result<std::string> openai_answer_text(const std::string& body) {
  // Every choice must decode; only the first is used.
  return first_text(
      "OpenAI", answer_items("OpenAI", body, "choices",
                             [](const nlohmann::json& choice,
                                const std::string& path) -> Result<std::optional<std::string>> {
                               // Each choice needs a message object, but its content is optional.
                               // A first choice without content ends in the empty-response failure
                               // from first_text.
                               auto message = json_shape::object_member(choice, "message", path);
                               if (!message) return std::unexpected(message.error());
                               return json_shape::optional_text_member(**message, "content",
                                                                       path + ".message");
                             }));
}

// ---- Gemini: generateContent

std::string build_gemini_url(std::string_view base_url, std::string_view model) {
  return versioned_url(base_url, "v1beta", "/models/" + std::string(model) + ":generateContent");
}

std::string build_gemini_body(std::string_view user_prompt,
                              const std::vector<ChatMessage>& history) {
  ordered_json contents = ordered_json::array();
  for (const ChatMessage& m : history) {
    // Gemini names the assistant role model. Every other history role, whatever its text, is sent
    // as user.
    contents.push_back(gemini_content(m.role == "assistant" ? "model" : "user", m.content));
  }
  contents.push_back(gemini_content("user", user_prompt));
  ordered_json config = ordered_json::object();
  config["maxOutputTokens"] = 4096;
  ordered_json body = ordered_json::object();
  body["contents"] = std::move(contents);
  body["generationConfig"] = std::move(config);
  return json_shape::dump(body);
}

Result<std::string> gemini_answer_text(const std::string& body) {
  // Every candidate and part must decode; the answer is the first part of
  // the first candidate.
  return first_text(
      "Gemini",
      answer_items("Gemini", body, "candidates",
                   [](const nlohmann::json& candidate,
                      const std::string& path) -> Result<std::optional<std::string>> {
                     auto content = json_shape::object_member(candidate, "content", path);
                     if (!content) return std::unexpected(content.error());
                     auto parts = json_shape::list_member(**content, "parts", path + ".content");
                     if (!parts) return std::unexpected(parts.error());
                     // Only part 0's text is kept; later parts are checked for shape but dropped.
                     // A candidate with no parts yields nullopt.
                     std::optional<std::string> first;
                     for (size_t k = 0; k < (*parts)->size(); ++k) {
                       const auto& part = (**parts)[k];
                       std::string part_path = path + ".content.parts[" + std::to_string(k) + "]";
                       if (auto ok = json_shape::expect_object(part, part_path); !ok) {
                         return std::unexpected(ok.error());
                       }
                       auto text = json_shape::optional_text_member(part, "text", part_path);
                       if (!text) return text;
                       if (k == 0) first = std::move(*text);
                     }
                     return first;
                   }));
}

Result<std::string> call_provider(ModelProvider provider, const http::Client& client,
                                  const ThirdPartyConfig& settings, std::string_view user_prompt,
                                  const std::vector<ChatMessage>& history) {
  const ProviderApi& api = api_of(provider);
  // Builds the URL, headers and body from the same settings, and passes the token as the secret to
  // mask.
  ProviderRequest request{api.name, api.url(settings), api.headers(settings),
                          api.body(settings, user_prompt, history), settings.token};
  // Each provider logs to its own target, looked up by the name in its record.
  auto body = send_provider_request(client, request, *log::logger(std::string(api.log_target)));
  // A send failure is returned as it is, before any decoding is tried.
  if (!body) return body;
  return api.answer_text(*body);
}

}  // namespace korvo::providers
