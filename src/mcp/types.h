// JSON-RPC 2.0 records of the MCP server: the decoded request, the reply
// envelope and the params of tools/call. Plain values; decoding never throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct JsonRpcRequest {
  std::string jsonrpc;                   // required; its value is not tested
  std::optional<nlohmann::json> id;      // absent and null both mean: no id
  std::string method;                    // required
  std::optional<nlohmann::json> params;  // absent or any value (null included)
  // A numeric id exactly as the client wrote it ("18446744073709551617",
  // "1.0"), so that the reply carries it back digit for digit; the decoded
  // `id` would round it.
  std::optional<std::string> id_literal;

  // Decodes one message text. Fails on bad JSON, on anything but an object
  // (a batch array included), on a missing or non-text jsonrpc or method.
  static Result<JsonRpcRequest> parse(std::string_view text);
};

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // never set by this program
};

struct JsonRpcResponse {
  nlohmann::json id;                      // null when the request had none
  std::optional<std::string> id_literal;  // when set, written instead of `id`
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(nlohmann::json id, nlohmann::json result);
  static JsonRpcResponse failure(nlohmann::json id, int64_t code, std::string message);

  // Compact text with the members jsonrpc, id, result or error in this order.
  // Text that is not valid UTF-8 is written with U+FFFD in its place.
  Result<std::string> serialize() const;
};

// The text of the value of the top-level member `name` of the JSON object
// `text` (the last one when repeated), as written; nullopt when there is
// none or the text is no well-formed object.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view name);

// The elements of the JSON array `text` as written, in order; nullopt when
// the text is no array or ends inside one. The elements themselves are not
// checked.
std::optional<std::vector<std::string_view>> raw_elements(std::string_view text);

struct CallToolParams {
  std::string name;
  std::optional<nlohmann::json> arguments;  // null counts as absent

  static Result<CallToolParams> from_json(const nlohmann::json& params);
};

}  // namespace korvo::mcp
