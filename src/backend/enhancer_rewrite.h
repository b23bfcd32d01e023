// korvo-backend's prompt enhancer, minus I/O: the local, deterministic rewrite
// of a request (goal, conversation, relevant files, open questions,
// acceptance criteria; Chinese headings for a Chinese request), the prompt
// that asks a model instead, and the answer forms of /prompt-enhancer and
// /chat-stream. Pure functions, callable from any request thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/agent_answer.h"

namespace korvo::backend {

struct EnhanceTurn {
  std::string role;  // "user" or "assistant" (anything else is shown as given)
  std::string content;
};

struct EnhanceInput {
  std::string request;               // the user's request, as written
  std::vector<EnhanceTurn> history;  // oldest first
  std::string guidelines;            // extra instructions from the client ("" for none)
  // Whether the client named any code to search (the chat-stream endpoint
  // lists blobs); shapes the wording when nothing relevant was found.
  bool code_listed = false;
};

// At most three characters in U+4E00..U+9FA5 are needed; one or two count when
// they make up at least a tenth of the non-blank characters.
bool is_chinese_request(std::string_view text);

// The user's request inside a chat-stream message: the text after the first
// "Here is my original instruction:" line (the instruction template's), or
// the whole message when it has no such line.
std::string request_from_message(std::string_view message);

// The local rewrite in Markdown, with the files of `snippets` (best first) as
// the relevant files. Same input, same text.
std::string local_rewrite(const EnhanceInput& input, const std::vector<CodeSnippet>& snippets);

// The prompt for a model: conversation and code as context, then
// `instruction` (the chat-stream message as sent) or, when it is empty, the
// backend's own instruction around the request.
std::string model_prompt(const EnhanceInput& input, const std::vector<CodeSnippet>& snippets,
                         std::string_view instruction);

// The content of the first enhanced-prompt tag pair of a model reply,
// trimmed; the whole reply, trimmed, when it has none.
std::string reply_content(std::string_view reply);

// Text sent on /chat-stream: the enhanced-prompt tag names inside it are
// written as "&lt;..." so that a client taking the first tag pair out of the
// answer gets the whole text, even when the user's request quoted the tags.
std::string neutralize_answer_tags(std::string_view text);

// The chat-stream body: "data: {"text": piece}" lines (a blank line after
// each), pieces of at most `piece_bytes` cut at character boundaries, then
// "data: [DONE]".
std::string stream_body(std::string_view text, size_t piece_bytes = 256);

}  // namespace korvo::backend
