#include "mcp/server.h"

#include <exception>
#include <mutex>

#include "base/log.h"
#include "tools/catalogue.h"

namespace korvo::mcp {
namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
  static const std::shared_ptr<spdlog::logger> lg = log::logger("korvod::mcp::server");
  return lg;
}

}  // namespace

McpServer::McpServer(std::shared_ptr<const Config> config, FramingMode mode)
    : config_(std::move(config)), mode_(mode), transport_(mode) {}

FramingMode McpServer::transport_mode() const {
  std::shared_lock lock(transport_mu_);
  return transport_;
}

Result<void> McpServer::run() {
  FdSource input(0);
  FdSink output(1);
  return run(input, output);
}

Result<void> McpServer::run(ByteSource& input, ByteSink& output) {
  const auto& lg = server_log();
  lg->info("MCP server started, waiting for requests...");
  BufferedReader reader(input);
  FramingMode mode = mode_;
  for (;;) {
    ReadResult message = read_message(reader, mode);
    if (!message) {
      if (reader.source_failed()) return fail(message.error().wrap("standard input"));
      lg->error("Failed to read message: {}", message.error().message());
      continue;
    }
    if (!*message) return {};  // end of input
    const std::string& text = **message;
    if (text.empty()) continue;
    if (mode != FramingMode::Auto) {
      std::unique_lock lock(transport_mu_);
      if (transport_ == FramingMode::Auto) transport_ = mode;
    }
    if (lg->should_log(spdlog::level::debug)) lg->debug("Received: {}", text);

    std::optional<JsonRpcResponse> reply;
    auto request = JsonRpcRequest::parse(text);
    if (!request) {
      lg->error("Failed to parse request: {}", request.error().message());
      reply = JsonRpcResponse::failure(nullptr, kParseError,
                                       "Parse error: " + request.error().message());
    } else {
      reply = handle_request(*request);
    }
    if (!reply) continue;

    auto serialized = reply->serialize();
    if (!serialized) return fail(serialized.error());
    if (lg->should_log(spdlog::level::debug)) lg->debug("Sending: {}", *serialized);
    if (auto w = write_message(output, *serialized, mode != FramingMode::Lsp); !w)
      return fail(w.error());
  }
}

std::optional<JsonRpcResponse> McpServer::handle_request(const JsonRpcRequest& request) {
  if (!request.id) {
    if (request.method != "notifications/initialized" && request.method != "initialized")
      server_log()->debug("Received notification: {}", request.method);
    return std::nullopt;
  }
  const nlohmann::json& id = *request.id;
  const std::string& method = request.method;
  if (method == "ping") return JsonRpcResponse::success(id, nlohmann::json::object());
  if (method == "initialize") return handle_initialize(id);
  if (method == "tools/list") return handle_list_tools(id);
  if (method == "tools/call") return handle_tool_call(id, request.params);
  if (method == "initialized") return std::nullopt;
  return JsonRpcResponse::failure(id, kMethodNotFound, "Method not found: " + method);
}

JsonRpcResponse McpServer::handle_initialize(const nlohmann::json& id) {
  nlohmann::json result = {
      {"protocolVersion", kProtocolVersion},
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
  };
  return JsonRpcResponse::success(id, std::move(result));
}

JsonRpcResponse McpServer::handle_list_tools(const nlohmann::json& id) const {
  try {
    return JsonRpcResponse::success(id, tools::list_tools(*config_));
  } catch (const std::exception& e) {
    return JsonRpcResponse::failure(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

JsonRpcResponse McpServer::text_tool_response(const nlohmann::json& id, const std::string& text) {
  nlohmann::json item = {{"type", "text"}, {"text", text}};
  return JsonRpcResponse::success(id, {{"content", nlohmann::json::array({std::move(item)})}});
}

JsonRpcResponse McpServer::handle_tool_call(const nlohmann::json& id,
                                            const std::optional<nlohmann::json>& params) {
  if (!params || params->is_null()) return JsonRpcResponse::failure(id, kInvalidParams, "Missing params");
  auto call = CallToolParams::from_json(*params);
  if (!call)
    return JsonRpcResponse::failure(id, kInvalidParams, "Invalid params: " + call.error().message());
  const tools::ToolEntry* tool = tools::find_tool(tools::resolve_tool_alias(call->name));
  if (!tool) return JsonRpcResponse::failure(id, kInvalidParams, "Unknown tool: " + call->name);
  if (!tools::is_tool_enabled(*tool, *config_))
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "Tool '" + std::string(tool->name) + "' is disabled");

  static const nlohmann::json kNoArguments;  // null: every field absent
  Result<std::string> output = [&]() -> Result<std::string> {
    try {
      return tool->call(call->arguments ? *call->arguments : kNoArguments, config_);
    } catch (const std::exception& e) {
      // Tools are not meant to throw; keep serving if one does.
      log::logger("korvod::tools::" + std::string(tool->name))->error("{} failed: {}", tool->name, e.what());
      return std::string("Error: ") + e.what();
    }
  }();
  if (!output)
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "Invalid arguments: " + output.error().message());
  return text_tool_response(id, *output);
}

}  // namespace korvo::mcp
