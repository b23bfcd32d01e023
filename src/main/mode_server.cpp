// The default run mode: the MCP server on standard input and output.
#include "base/log.h"
#include "main/modes.h"
#include "mcp/server.h"

namespace korvo::main {
namespace {

mcp::FramingMode framing_mode(Transport transport) {
  switch (transport) {
    case Transport::Lsp: return mcp::FramingMode::Lsp;
    case Transport::Line: return mcp::FramingMode::Line;
    case Transport::Auto: break;
  }
  return mcp::FramingMode::Auto;
}

}  // namespace

ModeResult run_server_mode(const Args& args, const std::shared_ptr<const Config>& config) {
  auto lg = log::logger("korvod");
  lg->info("Starting Korvo MCP server");
  mcp::McpServer server(config, framing_mode(args.transport));
  if (auto r = server.run(); !r) {
    lg->error("Server error: {}", r.error().message());
    return 1;
  }
  return 0;
}

}  // namespace korvo::main
