/*
 * Shared pieces of prompt enhancement: picking the endpoint from the environment and reading the
 * third-party provider settings. It also turns a conversation text into role-tagged messages and
 * renders the enhancement prompt, asking for a Chinese reply when the prompt is Chinese. Provider
 * clients call build_third_party_prompt and parse_chat_history first, then send_provider_request.
 * They read the answer with parse_provider_answer and the shape readers, whose messages give JSON
 * paths, and end with finish_enhanced_text. The answer pattern is compiled once, on first use, and
 * then shared.
 */
#include "service/common.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "base/json_depth.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::service {
namespace {

// Only code points in this range count as Chinese in is_chinese_text.
bool is_cjk_unified(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// "\s" of the answer pattern must mean Unicode white space, as it does for
// the trimming around it; RE2's own \s is ASCII only.
#define KORVO_WS          \
  "[\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// Captures the shortest text between the first opening tag, which may carry attributes after white
// space, and the next closing tag. (?s) lets the capture span lines, and the white space next to
// the tags stays outside the capture.
const RE2& enhanced_prompt_pattern() {
  static const RE2 pattern("(?s)<ravadur-enhanced-prompt(?:" KORVO_WS "+[^>]*)?>" KORVO_WS
                           "*(.*?)" KORVO_WS "*</ravadur-enhanced-prompt" KORVO_WS "*>");
  return pattern;
}
#undef KORVO_WS

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A set value that is not valid UTF-8 is treated as unset.
  auto value = strings::get_env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not matched
// again.
void replace_all(std::string* text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::string::npos) {
    text->replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string_view display_text(EnhancerEndpoint endpoint) {
  switch (endpoint) {
    case EnhancerEndpoint::New:
      return "new";
    case EnhancerEndpoint::Old:
      return "old";
    case EnhancerEndpoint::Claude:
      return "claude";
    case EnhancerEndpoint::OpenAI:
      return "openai";
    case EnhancerEndpoint::Gemini:
      return "gemini";
  }
  return "new";
}

// Surrounding Unicode blanks and case are ignored, so " Claude " selects Claude. Anything
// unrecognised, including empty text, selects New.
EnhancerEndpoint endpoint_from_env_str(std::string_view text) {
  // The names are ASCII, so ASCII lower-casing decides the same as full
  // Unicode lower-casing would.
  std::string name = strings::to_lower(trim_unicode(text));
  if (name == "old") return EnhancerEndpoint::Old;
  if (name == "claude") return EnhancerEndpoint::Claude;
  if (name == "openai") return EnhancerEndpoint::OpenAI;
  if (name == "gemini") return EnhancerEndpoint::Gemini;
  return EnhancerEndpoint::New;
}

EnhancerEndpoint get_enhancer_endpoint() {
  auto value = env_text("KORVO_ENHANCER_ENDPOINT");
  // An unset variable, or one that is not valid UTF-8, also selects New.
  return value ? endpoint_from_env_str(*value) : EnhancerEndpoint::New;
}

bool is_third_party(EnhancerEndpoint endpoint) {
  return endpoint == EnhancerEndpoint::Claude || endpoint == EnhancerEndpoint::OpenAI ||
         endpoint == EnhancerEndpoint::Gemini;
}

// Splits on "\n" and drops one "\r" before it. A final newline adds no empty last line, and empty
// text gives no lines: "a\r\nb\n" yields "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Decodes code points, noting where the first non-blank one starts and where the last one ends. An
// empty or all-blank text gives an empty view at its end.
std::string_view trim_unicode(std::string_view text) {
  size_t begin = text.size(), end = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = utf8::next(text, &i);
    if (!utf8::is_white_space(c)) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

// A line whose trimmed form starts with a prefix (case-sensitive) opens a message with that role,
// taking the trimmed rest of the line as its first line. Following lines join it with "\n" until
// the next prefix, and lines before any prefix are dropped. "User: hi\n\n  more\nAI: ok" gives
// user "hi\n\n  more" and assistant "ok".
std::vector<ChatMessage> parse_chat_history(std::string_view text) {
  struct Prefix {
    std::string_view text;
    std::string_view role;
  };
  // Compared exactly and in this order.
  static constexpr std::array<Prefix, 5> kPrefixes = {{
      {"User:", "user"},
      {"\u7528\u6237:", "user"},  // 用户:
      {"AI:", "assistant"},
      {"Assistant:", "assistant"},
      {"\u52A9\u624B:", "assistant"},  // 助手:
  }};

  std::vector<ChatMessage> messages;
  std::optional<std::string> role;
  std::vector<std::string_view> lines;
  // Flushes the message being collected. Before the first prefix there is nothing to flush.
  auto close = [&] {
    if (!role) return;
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) content += '\n';
      content += lines[i];
    }
    messages.push_back({std::move(*role), std::move(content)});
    role.reset();
    lines.clear();
  };

  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = trim_unicode(line);
    const Prefix* found = nullptr;
    for (const Prefix& p : kPrefixes) {
      if (trimmed.starts_with(p.text)) {
        found = &p;
        break;
      }
    }
    if (found) {
      close();
      role = std::string(found->role);
      lines.push_back(trim_unicode(trimmed.substr(found->text.size())));
    } else if (role) {
      // A blank line adds an empty line; others are kept untrimmed.
      lines.push_back(trimmed.empty() ? std::string_view() : line);
    }
  }
  // Flushes the last message, which no later prefix closed.
  close();
  return messages;
}

// Three or more characters in the range count as Chinese regardless of length. With one or two,
// they must make up at least a tenth of the non-blank characters: one among 10 non-blank passes,
// one among 11 fails.
bool is_chinese_text(std::string_view text) {
  size_t chinese = 0, non_blank = 0, i = 0;
  while (i < text.size()) {
    char32_t c = utf8::next(text, &i);
    if (is_cjk_unified(c)) ++chinese;
    if (!utf8::is_white_space(c)) ++non_blank;
  }
  if (chinese == 0) return false;
  if (chinese >= 3) return true;
  if (non_blank == 0) return false;
  return static_cast<double>(chinese) / static_cast<double>(non_blank) >= 0.1;
}

// Only the first placeholder is replaced, and the prompt is inserted as is.
Result<std::string> render_template(std::string_view tmpl, std::string_view prompt) {
  size_t pos = tmpl.find(kOriginalPromptPlaceholder);
  if (pos == std::string_view::npos) {
    return fail("ENHANCE_PROMPT_TEMPLATE missing {original_prompt}");
  }
  std::string out;
  out.reserve(tmpl.size() + prompt.size());
  out.append(tmpl.substr(0, pos));
  out.append(prompt);
  out.append(tmpl.substr(pos + kOriginalPromptPlaceholder.size()));
  return out;
}

Result<std::string> render_enhance_prompt(std::string_view prompt) {
  return render_template(kEnhancePromptTemplate, prompt);
}

Result<std::string> build_third_party_prompt(std::string_view prompt) {
  auto filled = render_enhance_prompt(prompt);
  if (!filled) return filled;
  // Chinese is judged on the user's prompt alone, and the request is appended after the filled
  // template.
  if (is_chinese_text(prompt)) filled->append(kChineseReplyRequest);
  return filled;
}

std::optional<std::string> extract_enhanced_prompt(std::string_view text) {
  const RE2& pattern = enhanced_prompt_pattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece capture;
  // PartialMatch finds the first tagged block anywhere in the answer. An empty or all-blank inner
  // text gives nullopt, so finish_enhanced_text keeps the whole answer.
  if (!RE2::PartialMatch(input, pattern, &capture)) return std::nullopt;
  std::string_view inner = trim_unicode(std::string_view(capture.data(), capture.size()));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::string replace_tool_names(std::string_view text) {
  std::string out(text);
  replace_all(&out, "codebase-retrieval", "search_context");
  replace_all(&out, "codebase_retrieval", "search_context");
  return out;
}

// Endpoints that are not third-party have no default model and get an empty one.
std::string_view default_model(EnhancerEndpoint endpoint) {
  switch (endpoint) {
    case EnhancerEndpoint::Claude:
      return "claude-sonnet-4-5-20250929";
    case EnhancerEndpoint::OpenAI:
      return "gpt-5.2-codex";
    case EnhancerEndpoint::Gemini:
      return "gemini-3-flash-preview";
    default:
      return "";
  }
}

// The base URL is checked before the token, so when both are missing only the base URL error is
// returned. Trailing slashes are stripped after Unicode trimming, so " x/ " becomes "x". The model
// falls back to the default when it is unset, not UTF-8 or blank.
Result<ThirdPartyConfig> get_third_party_config(EnhancerEndpoint endpoint) {
  auto required = [&](const char* name) -> Result<std::string> {
    auto value = env_text(name);
    std::string_view trimmed = value ? trim_unicode(*value) : std::string_view();
    if (trimmed.empty()) {
      return fail(std::string(name) + " environment variable is required for '" +
                  std::string(display_text(endpoint)) + "' endpoint");
    }
    return std::string(trimmed);
  };
  auto base_url = required("PROMPT_ENHANCER_BASE_URL");
  if (!base_url) return std::unexpected(base_url.error());
  auto token = required("PROMPT_ENHANCER_TOKEN");
  if (!token) return std::unexpected(token.error());

  ThirdPartyConfig settings;
  while (!base_url->empty() && base_url->back() == '/') base_url->pop_back();
  settings.base_url = std::move(*base_url);
  settings.token = std::move(*token);
  auto model = env_text("PROMPT_ENHANCER_MODEL");
  std::string_view model_text = model ? trim_unicode(*model) : std::string_view();
  settings.model =
      model_text.empty() ? std::string(default_model(endpoint)) : std::string(model_text);
  return settings;
}

std::optional<std::string> map_auth_error(int status, std::string_view provider) {
  if (status == 401) return std::string(provider) + " API key invalid or expired";
  if (status == 403) return std::string(provider) + " access denied, API key may be disabled";
  return std::nullopt;
}

std::string redact_secret(std::string_view text, std::string_view secret) {
  // Besides sparing ordinary text, this check keeps an empty secret from matching at every
  // position.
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

// The timing covers only client.send. A 401 or 403 is mapped before the body is read, so those
// messages carry no body. The body is redacted once and used both in the status error and as the
// success value.
Result<std::string> send_provider_request(const http::Client& client,
                                          const ProviderRequest& request, spdlog::logger& log) {
  const std::string name(request.display_name);
  http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.headers = request.headers;
  req.body = request.body;

  log.info("Calling {} API: {}", name, request.url);
  auto started = std::chrono::steady_clock::now();
  http::Response resp = client.send(req);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log.info("{} API call completed in {}ms", name, elapsed.count());

  // No answer arrived, for example because the connection was refused, dropped or timed out, or
  // because the body exceeded the client's cap. The transport text is redacted too.
  if (!resp.arrived()) {
    return fail(name +
                " API request failed: " + redact_secret(resp.transport_error, request.secret));
  }
  if (auto auth = map_auth_error(resp.status, name)) return fail(std::move(*auth));
  std::string body = redact_secret(resp.body, request.secret);
  // Any status outside 2xx other than 401 and 403, including 1xx and 3xx, fails with the status
  // text and the redacted body.
  if (resp.status < 200 || resp.status > 299) {
    return fail(name + " API failed: " + http::status_text(resp.status) + " - " + body);
  }
  return body;
}

Result<nlohmann::json> parse_provider_answer(std::string_view display_name,
                                             const std::string& body) {
  try {
    // A parse exception becomes the provider-named message, carrying the parser's text and the
    // whole body.
    return json_depth::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail("Failed to parse " + std::string(display_name) + " response: " + e.what() + " - " +
                body);
  }
}

std::string finish_enhanced_text(std::string_view answer) {
  auto tagged = extract_enhanced_prompt(answer);
  return replace_tool_names(tagged ? std::string_view(*tagged) : answer);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  // Writes compact output with no indentation and non-ASCII left as is. Invalid UTF-8 is replaced
  // rather than thrown on.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace shape {
namespace {

// Paths are dotted from the root, and an empty path means the root: "choices[0]" plus "message"
// gives "choices[0].message".
std::string join_path(std::string_view path, const char* key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + key;
}

std::string type_error(std::string_view path, const char* expected, const nlohmann::json& found) {
  return "invalid type at `" + std::string(path) + "`: expected " + expected + ", found " +
         found.type_name();
}

// The location is added only below the root, giving "missing field `content`" at the root and
// "missing field `type` at `content[0]`" in a block.
Result<const nlohmann::json*> member(const nlohmann::json& obj, const char* key,
                                     std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (path.empty()) return fail(std::string("missing field `") + key + "`");
    return fail(std::string("missing field `") + key + "` at `" + std::string(path) + "`");
  }
  return &*it;
}

}  // namespace

Result<void> expect_object(const nlohmann::json& value, std::string_view path) {
  if (value.is_object()) return {};
  // The root is shown as ".", as in "invalid type at `.`: expected an object, found array".
  return fail(type_error(path.empty() ? "." : path, "an object", value));
}

Result<const nlohmann::json*> object_member(const nlohmann::json& obj, const char* key,
                                            std::string_view path) {
  auto m = member(obj, key, path);
  if (!m) return m;
  if (!(*m)->is_object()) return fail(type_error(join_path(path, key), "an object", **m));
  return m;
}

Result<const nlohmann::json*> list_member(const nlohmann::json& obj, const char* key,
                                          std::string_view path) {
  auto m = member(obj, key, path);
  if (!m) return m;
  if (!(*m)->is_array()) return fail(type_error(join_path(path, key), "a list", **m));
  return m;
}

Result<std::string> text_member(const nlohmann::json& obj, const char* key, std::string_view path) {
  auto m = member(obj, key, path);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return fail(type_error(join_path(path, key), "a string", **m));
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> optional_text_member(const nlohmann::json& obj, const char* key,
                                                        std::string_view path) {
  auto it = obj.find(key);
  // A missing member and a null one are both absent. Any other non-string value fails with its
  // JSON type name.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(type_error(join_path(path, key), "a string", *it));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace shape

}  // namespace korvo::service
