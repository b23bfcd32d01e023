// Text rules shared by every prompt-enhancement backend: which backend is
// configured, the model-provider settings, conversation parsing, the Chinese
// test, the instruction template, answer-tag extraction and tool renaming.
// Pure functions of their inputs and the environment; safe from any thread
// (the compiled pattern is built once on first use).
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace korvo::service {

// The backend that rewrites prompts.
enum class EnhancerEndpoint {
  New,     // indexing service, POST /prompt-enhancer
  Old,     // indexing service, POST /chat-stream
  Claude,  // Claude messages API
  OpenAI,  // OpenAI chat completions API
  Gemini,  // Gemini generateContent API
};

// "new", "old", "claude", "openai", "gemini".
std::string_view display_text(EnhancerEndpoint endpoint);

// The endpoint named by a text: trimmed of Unicode white space and compared
// case-insensitively with "old", "claude", "openai", "gemini"; anything else
// (the empty text and "new" included) names New.
EnhancerEndpoint endpoint_from_env_str(std::string_view text);

// Reads KORVO_ENHANCER_ENDPOINT now (unset or not UTF-8 gives New).
EnhancerEndpoint get_enhancer_endpoint();

// True for the three model providers, false for the indexing-service endpoints.
bool is_third_party(EnhancerEndpoint endpoint);

// One conversation turn; role is "user" or "assistant".
struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

// Settings of a model provider, from PROMPT_ENHANCER_BASE_URL,
// PROMPT_ENHANCER_TOKEN and PROMPT_ENHANCER_MODEL.
struct ThirdPartyConfig {
  std::string base_url;  // trimmed, no trailing "/"
  std::string token;     // trimmed
  std::string model;
};

// The instruction sent to the chat-stream endpoint and to the model providers.
// The model answers inside the enhanced-prompt tags; "{original_prompt}" is
// replaced by the user's request. Fixed text: do not reflow.
inline constexpr std::string_view kEnhancePromptTemplate =
    "\u26A0\uFE0F NO TOOLS ALLOWED \u26A0\uFE0F\n"
    "\n"
    "Here is an instruction that I'd like to give you, but it needs to be improved. Rewrite and "
    "enhance this instruction to make it clearer, more specific, less ambiguous, and correct any "
    "mistakes. Do not use any tools: reply immediately with your answer, even if you're not sure. "
    "Consider the context of our conversation history when enhancing the prompt. If there is code "
    "in triple backticks (```) consider whether it is a code sample and should remain unchanged."
    "Reply with the following format:\n"
    "\n"
    "### BEGIN RESPONSE ###\n"
    "Here is an enhanced version of the original instruction that is more specific and clear:\n"
    "<ravadur-enhanced-prompt>enhanced prompt goes here</ravadur-enhanced-prompt>\n"
    "\n"
    "### END RESPONSE ###\n"
    "\n"
    "Here is my original instruction:\n"
    "\n"
    "{original_prompt}";

inline constexpr std::string_view kOriginalPromptPlaceholder = "{original_prompt}";

// Appended to the provider prompt when the request is Chinese.
inline constexpr std::string_view kChineseReplyRequest =
    "\n\n\u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002";
// The chat-stream endpoint's user_guidelines for a Chinese request.
inline constexpr std::string_view kChineseGuideline =
    "Please respond in Chinese (Simplified Chinese). \u8BF7\u7528\u4E2D\u6587\u56DE\u590D\u3002";

// Splits text into lines: a line feed ends a line, a carriage return just
// before it is dropped, and a final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// Trims Unicode White_Space (UTF-8) from both ends.
std::string_view trim_unicode(std::string_view text);

// Cuts free-text conversation ("User: ...", "Assistant: ...", "AI:", and the
// Chinese prefixes) into messages. Text before the first prefix is dropped.
std::vector<ChatMessage> parse_chat_history(std::string_view text);

// Whether a prompt counts as Chinese: three or more characters in U+4E00 to
// U+9FA5, or one or two making up at least a tenth of the non-blank characters.
bool is_chinese_text(std::string_view text);

// Replaces the first "{original_prompt}" of `tmpl` by the prompt; fails with
// "ENHANCE_PROMPT_TEMPLATE missing {original_prompt}" when it has none.
Result<std::string> render_template(std::string_view tmpl, std::string_view prompt);
// render_template with kEnhancePromptTemplate.
Result<std::string> render_enhance_prompt(std::string_view prompt);

// The prompt sent to a model provider: the filled template, plus the Chinese
// reply request for a Chinese prompt.
Result<std::string> build_third_party_prompt(std::string_view prompt);

// The trimmed content of the first enhanced-prompt tag pair, or nullopt when
// there is none or it is blank (callers then keep the whole text).
std::optional<std::string> extract_enhanced_prompt(std::string_view text);

// "codebase-retrieval" and then "codebase_retrieval" become "search_context".
std::string replace_tool_names(std::string_view text);

// Reads the provider settings for Claude, OpenAI or Gemini. Fails with
// "{VAR} environment variable is required for '{endpoint}' endpoint" when the
// base URL or token is unset, not UTF-8 or blank.
Result<ThirdPartyConfig> get_third_party_config(EnhancerEndpoint endpoint);

// The default model of a provider ("" for the indexing-service endpoints).
std::string_view default_model(EnhancerEndpoint endpoint);

// ---- Shared by the Claude, OpenAI and Gemini clients ----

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

// Parses a provider answer; fails with "Failed to parse {} response: {reason} - {body}".
Result<nlohmann::json> parse_provider_answer(std::string_view display_name,
                                             const std::string& body);

// The last step of every provider: the tagged content when there is one,
// else the whole text, with tool names replaced.
std::string finish_enhanced_text(std::string_view answer);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const nlohmann::ordered_json& value);

// Reading answer records: each fails with a text naming the member path
// ("missing field `content`", "invalid type at `choices[0].message`: expected
// an object, found null"). Absent or null optional members give nullopt.
namespace shape {
Result<const nlohmann::json*> object_member(const nlohmann::json& obj, const char* key,
                                            std::string_view path);
Result<const nlohmann::json*> list_member(const nlohmann::json& obj, const char* key,
                                          std::string_view path);
Result<std::string> text_member(const nlohmann::json& obj, const char* key, std::string_view path);
Result<std::optional<std::string>> optional_text_member(const nlohmann::json& obj, const char* key,
                                                        std::string_view path);
// Fails unless `value` is an object.
Result<void> expect_object(const nlohmann::json& value, std::string_view path);
}  // namespace shape

}  // namespace korvo::service
