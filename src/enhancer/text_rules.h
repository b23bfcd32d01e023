// The enhancer's text rules: which backend is configured, the instruction
// template and the Chinese test, conversation parsing, the request bodies for
// the indexing service's enhancer endpoints, and what an answer becomes (the
// tagged content, tool names replaced). Pure functions of their inputs and
// the environment; safe from any thread (the compiled pattern is built once
// on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat_message.h"
#include "base/error.h"
#include "providers/providers.h"

namespace korvo::enhancer {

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

// The model provider behind an endpoint; nullopt for the indexing-service
// endpoints.
std::optional<providers::ModelProvider> provider_of(EnhancerEndpoint endpoint);
inline bool is_third_party(EnhancerEndpoint endpoint) { return provider_of(endpoint).has_value(); }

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

// The request body for the indexing service's New or Old endpoint: the
// prompt as given (New), or the filled template with the Chinese guideline
// for a Chinese prompt (Old); both with the parsed conversation and the blob
// names. Fails only when the template cannot be filled.
Result<std::string> build_indexing_request(EnhancerEndpoint endpoint, std::string_view prompt,
                                           std::string_view conversation_history,
                                           std::vector<std::string> blob_names);

// The trimmed content of the first enhanced-prompt tag pair, or nullopt when
// there is none or it is blank (callers then keep the whole text).
std::optional<std::string> extract_enhanced_prompt(std::string_view text);

// "codebase-retrieval" and then "codebase_retrieval" become "search_context".
std::string replace_tool_names(std::string_view text);

// What a backend's answer text becomes: the New endpoint's text with tool
// names replaced; for every other endpoint the tagged content when there is
// one, else the whole text, with tool names replaced.
std::string finish_enhanced_text(EnhancerEndpoint endpoint, std::string_view answer);

}  // namespace korvo::enhancer
