// What a tool call gets besides its arguments: the shared settings, copies of
// the process's HTTP clients (so connections carry over from call to call)
// and the call's cancellation and progress. Built by the MCP server for each
// call and used on the thread that runs the call.
#pragma once

#include <functional>
#include <memory>

#include "base/run_control.h"
#include "config/config.h"
#include "http/client.h"

namespace korvo::tools {

// The HTTP clients a process makes once and hands to every tool call.
struct ToolClients {
  http::Client indexing = http::Client::create(http::Profile::Indexing);  // uploads, retrieval
  http::Client service = http::Client::create(http::Profile::Service);    // memory, tasks, agents
};

struct ToolContext {
  // A context for one call outside a server (tests): clients of its own and
  // a control that never cancels and reports nowhere.
  ToolContext(std::shared_ptr<const Config> config)  // NOLINT: implicit on purpose
      : config(std::move(config)), control(&kNoControl) {}
  ToolContext(std::shared_ptr<const Config> config, ToolClients clients, const RunControl& control)
      : config(std::move(config)), clients(std::move(clients)), control(&control) {}

  std::shared_ptr<const Config> config;
  ToolClients clients;
  const RunControl* control;  // never null; outlives the call

  bool cancelled() const { return control->cancelled(); }
  // For the service clients: true once the call is cancelled.
  std::function<bool()> cancel_check() const {
    return [c = control] { return c->cancelled(); };
  }

 private:
  static inline const RunControl kNoControl{};
};

// The text a tool gives when its call was cancelled before it finished. The
// MCP server sends no reply for a call cancelled by the client; this text
// reaches only callers that stop a call for other reasons (end of input).
inline constexpr const char* kCancelledText = "Error: Request cancelled";

}  // namespace korvo::tools
