// The MCP server: reads framed JSON-RPC messages, answers initialize, ping,
// tools/list and tools/call, and writes the replies, strictly one request at
// a time on the calling thread. A bad incoming message never ends the loop.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/error.h"
#include "config/config.h"
#include "mcp/framing.h"
#include "mcp/types.h"

namespace korvo::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "korvod";
inline constexpr const char* kServerVersion = "0.1.12";

class McpServer {
 public:
  McpServer(std::shared_ptr<const Config> config, FramingMode mode);

  // Serves standard input and output until the input ends (success). Fails
  // only when a reply cannot be serialised or written, or standard input
  // cannot be read at all.
  Result<void> run();
  // The same loop over any byte streams.
  Result<void> run(ByteSource& input, ByteSink& output);

  // The reply to one decoded request, or nullopt (notifications).
  std::optional<JsonRpcResponse> handle_request(const JsonRpcRequest& request);

  static JsonRpcResponse handle_initialize(const nlohmann::json& id);
  JsonRpcResponse handle_list_tools(const nlohmann::json& id) const;
  static JsonRpcResponse text_tool_response(const nlohmann::json& id, const std::string& text);

  // The framing mode as decided so far (shared state, read lock).
  FramingMode transport_mode() const;

 private:
  JsonRpcResponse handle_tool_call(const nlohmann::json& id,
                                   const std::optional<nlohmann::json>& params);

  std::shared_ptr<const Config> config_;
  FramingMode mode_;
  mutable std::shared_mutex transport_mu_;
  FramingMode transport_;  // guarded by transport_mu_
};

}  // namespace korvo::mcp
