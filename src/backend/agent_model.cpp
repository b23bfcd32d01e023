/*
 * Sends a prompt to a hosted language model over HTTP with libcurl. model_target turns settings
 * into a provider, model name, URL and token, and model_request_body writes the provider's JSON
 * request. ask_model sends it with the provider's auth header, and model_reply_text pulls the
 * answer text from the JSON reply. Failures come back as Result errors rather than exceptions, and
 * the token is scrubbed from the reply and from transport errors. The only shared state is the
 * one-time libcurl global initialisation.
 */
#include "backend/agent_model.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr int kMaxOutputTokens = 4096;
// 8u << 20 is 8 MiB.
constexpr size_t kMaxReplyBytes = 8u << 20;
// Caps how much of a reply body is quoted inside an error message.
constexpr size_t kMaxErrorBodyBytes = 2000;

// The two overloads let one deleter type own both the easy handle and the header list.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl write callback. Returning fewer bytes than were delivered makes libcurl abort with a
// write error, so an oversized reply fails instead of growing.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

std::string cut(std::string_view text) {
  if (text.size() <= kMaxErrorBodyBytes) return std::string(text);
  // The cut moves back to a character boundary, so the quoted part stays valid UTF-8 before "..."
  // is added.
  return std::string(text.substr(0, utf8::floor(text, kMaxErrorBodyBytes))) + "...";
}

}  // namespace

std::string_view provider_name(ModelProvider provider) {
  switch (provider) {
    case ModelProvider::Claude:
      return "Claude";
    case ModelProvider::OpenAI:
      return "OpenAI";
    case ModelProvider::Gemini:
      return "Gemini";
  }
  // Reached only for a value outside the enumerators.
  return "model";
}

std::string model_url(ModelProvider provider, std::string_view base_url, std::string_view model) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view suffix = provider == ModelProvider::Gemini ? "/v1beta" : "/v1";
  // Only the suffix matching the chosen provider is removed.
  if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  switch (provider) {
    case ModelProvider::Claude:
      return std::string(base) + "/v1/messages";
    case ModelProvider::OpenAI:
      return std::string(base) + "/v1/chat/completions";
    case ModelProvider::Gemini:
      return fmt::format("{}/v1beta/models/{}:generateContent", base, model);
  }
  return std::string(base);
}

std::optional<ModelTarget> model_target(const ModelSettings& settings) {
  std::string base(strings::trim(settings.base_url));
  std::string token(strings::trim(settings.token));
  // A missing base URL or token yields nullopt rather than an unusable target.
  if (base.empty() || token.empty()) return std::nullopt;
  std::string endpoint = strings::to_lower(strings::trim(settings.endpoint));
  ModelTarget target;
  // Any endpoint other than "claude" or "gemini", including an empty one, selects the OpenAI
  // request and reply format.
  target.provider = endpoint == "claude"   ? ModelProvider::Claude
                    : endpoint == "gemini" ? ModelProvider::Gemini
                                           : ModelProvider::OpenAI;
  target.model = std::string(strings::trim(settings.model));
  if (target.model.empty()) {
    target.model = target.provider == ModelProvider::Claude   ? "claude-sonnet-4-5-20250929"
                   : target.provider == ModelProvider::Gemini ? "gemini-3-flash-preview"
                                                              : "gpt-5.2-codex";
  }
  target.url = model_url(target.provider, base, target.model);
  target.token = std::move(token);
  return target;
}

std::string model_request_body(const ModelTarget& target, std::string_view prompt) {
  // ordered_json keeps insertion order, so the keys are serialised in the order written.
  ordered_json body = ordered_json::object();
  ordered_json user = {{"role", "user"}, {"content", prompt}};
  switch (target.provider) {
    case ModelProvider::Claude:
      body["model"] = target.model;
      body["max_tokens"] = kMaxOutputTokens;
      body["messages"] = ordered_json::array({user});
      break;
    case ModelProvider::OpenAI:
      body["model"] = target.model;
      body["messages"] = ordered_json::array({user});
      body["max_tokens"] = kMaxOutputTokens;
      break;
    case ModelProvider::Gemini:
      body["contents"] = ordered_json::array(
          {{{"role", "user"}, {"parts", ordered_json::array({{{"text", prompt}}})}}});
      body["generationConfig"] = {{"maxOutputTokens", kMaxOutputTokens}};
      break;
  }
  // The replace handler substitutes invalid UTF-8 in the prompt instead of throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> model_reply_text(ModelProvider provider, std::string_view body) {
  const std::string name(provider_name(provider));
  std::string text;
  try {
    // at() on a missing key throws a json exception, which the catch below turns into a decode
    // error that quotes the body.
    json j = json_depth::parse(body);
    switch (provider) {
      case ModelProvider::Claude:
        // All text blocks are concatenated; blocks of other types are ignored.
        for (const auto& block : j.at("content")) {
          if (block.value("type", "") == "text" && block.contains("text") &&
              block["text"].is_string()) {
            text += block["text"].get<std::string>();
          }
        }
        break;
      case ModelProvider::OpenAI: {
        const auto& choices = j.at("choices");
        // Only the first choice (or, for Gemini, the first part of the first candidate) is read.
        // An empty list leaves text empty, and that is reported below.
        if (!choices.empty()) {
          const auto& content = choices.at(0).at("message").value("content", json());
          if (content.is_string()) text = content.get<std::string>();
        }
        break;
      }
      case ModelProvider::Gemini: {
        const auto& candidates = j.at("candidates");
        if (!candidates.empty()) {
          const auto& parts = candidates.at(0).at("content").at("parts");
          if (!parts.empty() && parts.at(0).contains("text") && parts.at(0)["text"].is_string()) {
            text = parts.at(0)["text"].get<std::string>();
          }
        }
        break;
      }
    }
  } catch (const json::exception& e) {
    return fail(fmt::format("{} answer does not decode: {} - {}", name, e.what(), cut(body)));
  }
  // A reply of whitespace only counts as empty.
  if (strings::trim(text).empty()) return fail(name + " returned an empty answer");
  return text;
}

namespace {

// `text` with the key replaced by "<redacted>" wherever a provider echoed it.
std::string redact(std::string_view text, std::string_view key) {
  // An empty key would make find match at every position without advancing, so the text is
  // returned as it is.
  if (key.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  // The scan resumes after each hit, so matches never overlap.
  for (size_t hit; (hit = text.find(key, pos)) != std::string_view::npos; pos = hit + key.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append("<redacted>");
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Result<std::string> ask_model(const ModelTarget& target, std::string_view prompt,
                              std::chrono::seconds timeout) {
  static std::once_flag curl_ready;
  // curl_global_init is not thread-safe, so it runs exactly once, before the first handle is
  // created.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string name(provider_name(target.provider));

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) return fail(name + " request failed: cannot create a curl handle");
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  switch (target.provider) {
    case ModelProvider::Claude:
      raw = curl_slist_append(raw, ("x-api-key: " + target.token).c_str());
      raw = curl_slist_append(raw, "anthropic-version: 2023-06-01");
      break;
    case ModelProvider::OpenAI:
      raw = curl_slist_append(raw, ("Authorization: Bearer " + target.token).c_str());
      break;
    case ModelProvider::Gemini:
      raw = curl_slist_append(raw, ("x-goog-api-key: " + target.token).c_str());
      break;
  }
  // The header list is adopted only after all appends, since each append can return a new head.
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw);
  // CURLOPT_POSTFIELDS does not copy the data, so body must outlive curl_easy_perform.
  const std::string body = model_request_body(target, prompt);
  std::string reply;
  char error[CURL_ERROR_SIZE] = {0};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Timeouts then work without signals, which multithreaded callers need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // An empty string accepts every encoding the libcurl build supports, and the reply is decoded
  // before on_body sees it.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A timeout of 30 seconds becomes 30000 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The detailed error buffer is preferred to the generic text for the code, and both are
    // redacted.
    return fail(fmt::format("{} request failed: {}", name,
                            redact(error[0] ? error : curl_easy_strerror(rc), target.token)));
  }
  // A provider may echo the request's headers; the key goes no further,
  // neither into the answer nor into an error or the log.
  reply = redact(reply, target.token);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An auth rejection is reported without the body.
  if (status == 401 || status == 403) {
    return fail(fmt::format("{} rejected the configured key ({})", name, status));
  }
  if (status < 200 || status > 299) {
    // Other non-2xx statuses quote the start of the already redacted body.
    return fail(fmt::format("{} answered {}: {}", name, status, cut(reply)));
  }
  return model_reply_text(target.provider, reply);
}

}  // namespace korvo::backend
