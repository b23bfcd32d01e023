/*
 * Decodes JSON-RPC request text into JsonRpcRequest, writes reply text, and reads tools/call
 * params, reporting failures as Result errors instead of exceptions. Besides nlohmann parsing, a
 * small scanner (skip_space, skip_string, skip_value) walks the raw text so that raw_member and
 * raw_elements can return slices of the original bytes. parse uses raw_member to keep a numeric
 * id's written digits, and serialize writes that literal in place of the decoded id.
 */
#include "mcp/types.h"

#include "base/json_depth.h"
#include "tools/decode.h"

namespace korvo::mcp {
namespace {

std::string dump(const nlohmann::json& value) {
  // An indent of -1 gives compact output, and the replace handler puts U+FFFD in place of invalid
  // UTF-8 instead of throwing.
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

// A missing member and a non-string member get different messages, so the client can tell which
// problem it has.
Result<std::string> required_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return fail(std::string("missing field `") + name + "`");
  if (!it->is_string())
    return fail(std::string("invalid type for `") + name + "`: " + tools::describe_json(*it) +
                ", expected a string");
  return it->get<std::string>();
}

}  // namespace

namespace {

// Only the four JSON whitespace characters count.
void skip_space(std::string_view text, size_t& i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
}

// Moves past one string starting at its opening quote; false when unterminated.
bool skip_string(std::string_view text, size_t& i) {
  // A backslash also skips the character after it, so an escaped quote does not end the string; on
  // success `i` is left just past the closing quote.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      ++i;
      return true;
    }
  }
  return false;
}

// Moves past one value of any kind; false when the text ends inside it.
bool skip_value(std::string_view text, size_t& i) {
  if (i >= text.size()) return false;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // One depth counter covers both bracket kinds, and strings are skipped whole so that brackets
    // inside them are not counted; `{"a":[1]}` ends when the depth returns to 0.
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        if (!skip_string(text, i)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // A scalar runs to the next delimiter or whitespace without being checked, so it can have zero
  // length; raw_elements tests for that.
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
    ++i;
  return true;
}

}  // namespace

// Only top-level members are compared; nested values are passed over whole by skip_value. Each
// later match overwrites `found`, which is why a repeated name yields its last value.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view name) {
  size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skip_space(text, i);
    if (i < text.size() && text[i] == '}') return found;
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    size_t key_start = i;
    if (!skip_string(text, i)) return std::nullopt;
    std::string_view key = text.substr(key_start, i - key_start);
    bool match = false;
    if (key.find('\\') == std::string_view::npos) {
      match = key.substr(1, key.size() - 2) == name;
    } else {
      try {
        match = nlohmann::json::parse(key).get<std::string>() == name;
      } catch (const nlohmann::json::exception&) {
        return std::nullopt;
      }
    }
    skip_space(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_space(text, i);
    size_t value_start = i;
    if (!skip_value(text, i)) return std::nullopt;
    if (match) found = text.substr(value_start, i - value_start);
    skip_space(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') return found;
    return std::nullopt;
  }
}

std::optional<std::vector<std::string_view>> raw_elements(std::string_view text) {
  size_t i = 0;
  skip_space(text, i);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string_view> elements;
  skip_space(text, i);
  if (i < text.size() && text[i] == ']') return elements;
  for (;;) {
    skip_space(text, i);
    size_t start = i;
    // The `i == start` test rejects an empty element, as in "[1,,2]".
    if (!skip_value(text, i) || i == start) return std::nullopt;
    elements.push_back(text.substr(start, i - start));
    skip_space(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') {
      ++i;
      skip_space(text, i);
      // Only whitespace may follow the closing bracket.
      if (i != text.size()) return std::nullopt;
      return elements;
    }
    return std::nullopt;
  }
}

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
  // jsonrpc is checked before method, so when both are missing the jsonrpc error is reported.
  auto jsonrpc = required_text(value, "jsonrpc");
  if (!jsonrpc) return fail(jsonrpc.error());
  auto method = required_text(value, "method");
  if (!method) return fail(method.error());
  request.jsonrpc = std::move(*jsonrpc);
  request.method = std::move(*method);
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    // A number keeps the digits it was written with (see id_literal).
    if (it->is_number()) {
      // If the raw scan fails, id_literal stays unset and the reply falls back to the decoded id.
      if (auto raw = raw_member(text, "id")) request.id_literal = std::string(*raw);
    }
    request.id = std::move(*it);
  }
  // Unlike id, a null params is kept as a value.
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
    // The reply always says "2.0", whatever the request's jsonrpc held.
    std::string out = R"({"jsonrpc":"2.0","id":)";
    // The literal is copied into the output as it stands, without escaping.
    out += id_literal ? *id_literal : dump(id);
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
      // A response with neither error nor result writes "result":null.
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
  // A null arguments is treated as absent; the value is copied because params is const.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) p.arguments = *it;
  return p;
}

}  // namespace korvo::mcp
