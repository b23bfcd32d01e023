#include "indexing_enhancer/indexing_enhancer.h"

#include <algorithm>
#include <chrono>

#include "base/json_depth.h"
#include "base/json_shape.h"
#include "base/text.h"
#include "http/indexing.h"
#include "http/request_log.h"

namespace korvo::indexing_enhancer {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json chat_history_json(const std::vector<ChatMessage>& history) {
  ordered_json list = ordered_json::array();
  for (const ChatMessage& m : history) {
    ordered_json item = ordered_json::object();
    item["role"] = m.role;
    item["content"] = m.content;
    list.push_back(std::move(item));
  }
  return list;
}

ordered_json text_node(int id, std::string_view content) {
  ordered_json text = ordered_json::object();
  text["content"] = content;
  ordered_json node = ordered_json::object();
  node["id"] = id;
  node["type"] = 0;
  node["text_node"] = std::move(text);
  return ordered_json::array({std::move(node)});
}

}  // namespace

std::string build_prompt_enhancer_request(std::string_view prompt,
                                          const std::vector<ChatMessage>& history,
                                          std::vector<std::string> blob_names) {
  std::sort(blob_names.begin(), blob_names.end());  // byte order
  blob_names.erase(std::unique(blob_names.begin(), blob_names.end()), blob_names.end());
  ordered_json body = ordered_json::object();
  body["nodes"] = text_node(0, prompt);
  body["chat_history"] = chat_history_json(history);
  body["model"] = kEnhancerModel;
  body["mode"] = kEnhancerMode;
  body["blob_names"] = std::move(blob_names);
  return json_shape::dump(body);
}

std::string build_chat_stream_request(std::string_view message, std::string_view user_guidelines,
                                      const std::vector<ChatMessage>& history,
                                      std::vector<std::string> blob_names) {
  std::sort(blob_names.begin(), blob_names.end());  // byte order

  ordered_json blobs = ordered_json::object();
  blobs["checkpoint_id"] = nullptr;
  blobs["added_blobs"] = blob_names;
  blobs["deleted_blobs"] = ordered_json::array();
  ordered_json flags = ordered_json::object();
  flags["support_parallel_tool_use"] = nullptr;

  ordered_json body = ordered_json::object();
  body["model"] = kEnhancerModel;
  body["path"] = nullptr;
  body["prefix"] = nullptr;
  body["selected_code"] = nullptr;
  body["suffix"] = nullptr;
  body["message"] = message;
  body["chat_history"] = chat_history_json(history);
  body["lang"] = nullptr;
  body["blobs"] = std::move(blobs);
  body["user_guided_blobs"] = ordered_json::array();
  body["context_code_exchange_request_id"] = nullptr;
  body["external_source_ids"] = ordered_json::array();
  body["disable_auto_external_sources"] = nullptr;
  body["user_guidelines"] = user_guidelines;
  body["workspace_guidelines"] = "";
  body["feature_detection_flags"] = std::move(flags);
  body["third_party_override"] = nullptr;
  body["tool_definitions"] = ordered_json::array();
  body["nodes"] = text_node(1, message);
  body["mode"] = kEnhancerMode;
  body["agent_memories"] = nullptr;
  body["persona_type"] = nullptr;
  body["rules"] = ordered_json::array();
  body["silent"] = nullptr;
  body["enable_parallel_tool_use"] = nullptr;
  body["conversation_id"] = nullptr;
  body["system_prompt"] = nullptr;
  return json_shape::dump(body);
}

Result<std::optional<std::string>> decode_enhancer_answer(std::string_view body) {
  nlohmann::json value;
  try {
    value = json_depth::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (auto ok = json_shape::expect_object(value, ""); !ok) return std::unexpected(ok.error());
  return json_shape::optional_text_member(value, "text", "");
}

namespace {

// A whole body as one answer object (the non-streaming form).
Result<std::string> whole_answer(std::string_view body) {
  auto answer = decode_enhancer_answer(body);
  if (!answer) return fail("Failed to parse response: " + answer.error().message());
  if (!*answer) return fail("Prompt enhancer API returned empty result");
  return std::move(**answer);
}

}  // namespace

Result<std::string> parse_streaming_response(std::string_view body) {
  std::string joined;
  bool any = false;
  for (std::string_view line : text::split_lines(body)) {
    line = text::trim_unicode(line);
    if (line.starts_with("data:")) line = text::trim_unicode(line.substr(5));
    if (line.empty() || line == "[DONE]") continue;
    auto answer = decode_enhancer_answer(line);
    if (!answer || !*answer) continue;
    joined += **answer;
    any = true;
  }
  if (any) return joined;
  return whole_answer(body);
}

Result<std::string> handle_response_text(int status, const std::string& body, Route route) {
  if (status == 401) return fail("Token invalid or expired");
  if (status == 403) return fail("Access denied, token may be disabled");
  if (status < 200 || status > 299) {
    return fail("Prompt enhancer API failed: " + std::to_string(status) + " - " + body);
  }
  return route == Route::ChatStream ? parse_streaming_response(body) : whole_answer(body);
}

Result<std::string> call_indexing_enhancer(const http::Client& client, const Config& config,
                                           Route route, const std::string& body) {
  const bool streaming = route == Route::ChatStream;
  const std::string request_id = http::generate_request_id();
  const std::string& session_id = http::get_session_id(http::SessionKind::PromptEnhancer);
  http::Request request;
  request.method = "POST";
  request.url = join_url(config.base_url, streaming ? "/chat-stream" : "/prompt-enhancer");
  request.headers = http::indexing_headers(config.token, request_id, session_id);
  request.body = body;

  // The token never reaches the request log, not even masked.
  std::optional<http::request_log::LoggedRequest> logged;
  if (http::request_log::is_enabled()) {
    logged = http::request_log::LoggedRequest{
        "POST", request.url, http::indexing_headers("<redacted>", request_id, session_id), body};
  }

  auto started = std::chrono::steady_clock::now();
  http::Response response = client.send(request);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  if (!response.arrived()) {
    if (logged) {
      http::request_log::log_request(std::nullopt, *logged, std::nullopt, elapsed,
                                     response.transport_error);
    }
    return fail("Request failed: " + response.transport_error);
  }
  if (logged) {
    http::request_log::log_request(std::nullopt, *logged,
                                   http::request_log::from_response(response, true), elapsed);
  }
  return handle_response_text(response.status, response.body, route);
}

}  // namespace korvo::indexing_enhancer
