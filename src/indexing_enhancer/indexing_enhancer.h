// The indexing service's two prompt-enhancer endpoints: POST /prompt-enhancer
// (one JSON answer) and POST /chat-stream (lines of JSON, optionally "data:"
// prefixed, ending with [DONE]). Request bodies, answer decoding and the one
// request per enhancement; the caller supplies the texts and finishes the
// answer. Thread-safe; the client and Config are only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chat_message.h"
#include "base/error.h"
#include "config/config.h"
#include "http/client.h"

namespace korvo::indexing_enhancer {

// Fixed values sent to the indexing service.
inline constexpr std::string_view kEnhancerModel = "claude-sonnet-4-5";
inline constexpr std::string_view kEnhancerMode = "CHAT";

enum class Route {
  PromptEnhancer,  // POST /prompt-enhancer, one answer object
  ChatStream,      // POST /chat-stream, a stream of answer lines
};

// The /prompt-enhancer body: nodes, chat_history, model, mode (in this order),
// compact JSON, then blob_names: the project's blobs in byte order without
// repeats, the only code the service may use for the rewrite. The prompt goes
// in unchanged.
std::string build_prompt_enhancer_request(std::string_view prompt,
                                          const std::vector<ChatMessage>& history,
                                          std::vector<std::string> blob_names);

// The /chat-stream body with every key present in its fixed order: `message`
// as the message and the text node, `user_guidelines` as given, added_blobs
// the blob names sorted in byte order.
std::string build_chat_stream_request(std::string_view message, std::string_view user_guidelines,
                                      const std::vector<ChatMessage>& history,
                                      std::vector<std::string> blob_names);

// Decodes one answer object {"text": ...}: nullopt when text is missing or
// null; an error with the decoder's message when the text is not such an
// object (trailing non-blank characters included).
Result<std::optional<std::string>> decode_enhancer_answer(std::string_view body);

// The joined texts of a chat-stream answer. Fails with "Failed to parse
// response: {}" or "Prompt enhancer API returned empty result" when no line
// carries text and the whole body is not one answer object with text either.
Result<std::string> parse_streaming_response(std::string_view body);

// The answer text of a status and body, or "Token invalid or expired",
// "Access denied, token may be disabled", "Prompt enhancer API failed:
// {status} - {body}" and the decoding errors above.
Result<std::string> handle_response_text(int status, const std::string& body, Route route);

// POSTs `body` to base_url + "/prompt-enhancer" or "/chat-stream" once with
// the indexing-service header set, writes the exchange to the request log
// when it is on (token shown as "<redacted>"), and reads the answer text. A
// transport failure gives "Request failed: {}".
Result<std::string> call_indexing_enhancer(const http::Client& client, const Config& config,
                                           Route route, const std::string& body);

}  // namespace korvo::indexing_enhancer
