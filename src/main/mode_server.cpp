// The default run mode: the MCP server on standard input and output. SIGINT
// and SIGTERM stop it like the end of input: the running tool call is
// cancelled, keeps what it uploaded, and the process exits.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "main/modes.h"
#include "main/stop_signals.h"
#include "mcp/server.h"

namespace korvo::main {
namespace {

mcp::FramingMode framing_mode(Transport transport) {
  switch (transport) {
    case Transport::Lsp:
      return mcp::FramingMode::Lsp;
    case Transport::Line:
      return mcp::FramingMode::Line;
    case Transport::Auto:
      break;
  }
  return mcp::FramingMode::Auto;
}

}  // namespace

ModeResult run_server_mode(const Args& args, const std::shared_ptr<const Config>& config) {
  auto lg = log::logger("korvod");
  lg->info("Starting Korvo MCP server");
  install_stop_signals();
  mcp::McpServer server(config, framing_mode(args.transport));
  auto r = server.run(stop_signal_fd());
  int status = r ? 0 : 1;
  if (!r) lg->error("Server error: {}", r.error().message());
  if (int signo = received_stop_signal()) lg->info("Stopped by signal {}", signo);
  if (server.abandoned_work()) {
    // A tool call is still running on another thread: leave without running
    // destructors under its feet.
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace korvo::main
