#include "mcp/types.h"

#include "base/json_depth.h"
#include "tools/decode.h"

namespace korvo::mcp {
namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest says what and where.
std::string without_exception_tag(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<std::string> required_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_string())
    return fail(std::string("invalid type for `") + name + "`: " + tools::describe_json(*it) +
                ", expected a string");
  return it->get<std::string>();
}

}  // namespace

Result<JsonRpcRequest> JsonRpcRequest::parse(std::string_view text) {
  nlohmann::json value;
  try {
    value = json_depth::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(without_exception_tag(e.what()));
  }
  if (!value.is_object())
    return fail("invalid type: " + tools::describe_json(value) +
                ", expected a JSON-RPC request object");
  JsonRpcRequest request;
  auto jsonrpc = required_text(value, "jsonrpc");
  if (!jsonrpc) return fail(jsonrpc.error());
  auto method = required_text(value, "method");
  if (!method) return fail(method.error());
  request.jsonrpc = std::move(*jsonrpc);
  request.method = std::move(*method);
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) request.id = std::move(*it);
  if (auto it = value.find("params"); it != value.end()) request.params = std::move(*it);
  return request;
}

JsonRpcResponse JsonRpcResponse::success(nlohmann::json id, nlohmann::json result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(nlohmann::json id, int64_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

Result<std::string> JsonRpcResponse::serialize() const {
  try {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += dump(id);
    if (error) {
      // Fixed member order: code, message, data.
      out += R"(,"error":{"code":)";
      out += std::to_string(error->code);
      out += R"(,"message":)";
      out += dump(nlohmann::json(error->message));
      if (error->data) {
        out += R"(,"data":)";
        out += dump(*error->data);
      }
      out += "}";
    } else {
      out += R"(,"result":)";
      out += result ? dump(*result) : std::string("null");
    }
    out += "}";
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("serialising the reply: ") + without_exception_tag(e.what()));
  }
}

Result<CallToolParams> CallToolParams::from_json(const nlohmann::json& params) {
  if (!params.is_object())
    return fail("invalid type: " + tools::describe_json(params) + ", expected an object");
  CallToolParams p;
  auto name = required_text(params, "name");
  if (!name) return fail(name.error());
  p.name = std::move(*name);
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null())
    p.arguments = *it;
  return p;
}

}  // namespace korvo::mcp
