// The indexing service's two prompt-enhancer endpoints: POST /prompt-enhancer
// (one JSON answer) and POST /chat-stream (lines of JSON, optionally "data:"
// prefixed, ending with [DONE]). Request bodies, answer handling and the one
// request per enhancement. Thread-safe; the client and Config are only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/client.h"
#include "service/common.h"

namespace korvo::service {

// Fixed values sent to the indexing service.
inline constexpr std::string_view kEnhancerModel = "claude-sonnet-4-5";
inline constexpr std::string_view kEnhancerMode = "CHAT";

// The /prompt-enhancer body: nodes, chat_history, model, mode (in this order),
// compact JSON, then blob_names: the project's blobs in byte order without
// repeats, the only code the service may use for the rewrite. The prompt goes
// in unchanged.
std::string build_prompt_enhancer_request(std::string_view prompt,
                                          std::string_view conversation_history,
                                          std::vector<std::string> blob_names);

// The /chat-stream body with every key present in its fixed order; the message
// is the filled instruction template and added_blobs the blob names sorted in
// byte order. Fails only when the template cannot be filled.
Result<std::string> build_chat_stream_request(std::string_view prompt,
                                              std::string_view conversation_history,
                                              std::vector<std::string> blob_names);

// Decodes one answer object {"text": ...}: nullopt when text is missing or
// null; an error with the decoder's message when the text is not such an
// object (trailing non-blank characters included).
Result<std::optional<std::string>> decode_enhancer_answer(std::string_view body);

// The joined texts of a chat-stream answer. Fails with "Failed to parse
// response: {}" or "Prompt enhancer API returned empty result" when no line
// carries text and the whole body is not one answer object with text either.
Result<std::string> parse_streaming_response(std::string_view body);

// Status and body of an enhancer answer to the enhanced prompt (tool names
// replaced), or "Token invalid or expired", "Access denied, token may be
// disabled", "Prompt enhancer API failed: {status} - {body}" and the decoding
// errors above.
Result<std::string> handle_response_text(int status, const std::string& body, bool streaming);

// POSTs the enhancement to base_url + "/prompt-enhancer" (New) or
// "/chat-stream" (Old) once with the indexing-service header set, writes the
// exchange to the request log when it is on (token shown as "<redacted>"),
// and handles the answer. A transport failure gives "Request failed: {}".
Result<std::string> call_indexing_enhancer(const http::Client& client, const Config& config,
                                           EnhancerEndpoint endpoint, std::string_view prompt,
                                           std::string_view conversation_history,
                                           const std::vector<std::string>& blob_names);

}  // namespace korvo::service
