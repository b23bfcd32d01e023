// The run modes of korvod, chosen by run() from the command line. Each mode
// runs on the main thread and gives the process exit status on success, or
// an error that run() prints as "Error: <message>" with exit status 1.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/args.h"
#include "config/config.h"

namespace korvo::main {

// The exit status to end with (0, or 2 for a partial index run).
using ModeResult = Result<int>;

// The ConfigOptions taken from the command line; the three enable switches
// stay unset so that the environment decides them.
ConfigOptions config_options(const Args& args);

// --enhance-prompt: builds its own Config once the endpoint is known.
ModeResult run_enhance_prompt_mode(const Args& args);
// --taste-profile, --memory-event, --batch-learn (mode_memory.cpp).
ModeResult run_taste_profile_mode(const Args& args, const std::shared_ptr<const Config>& config);
ModeResult run_memory_event_mode(const Args& args, const std::shared_ptr<const Config>& config);
ModeResult run_batch_learn_mode(const Args& args, const std::shared_ptr<const Config>& config);
// --index-only: indexes the working directory; 2 when some batches failed.
ModeResult run_index_only_mode(const Args& args, const std::shared_ptr<const Config>& config);
// The MCP server on standard input and output; 1 (after an ERROR log line,
// without an "Error: " line) when a reply cannot be written.
ModeResult run_server_mode(const Args& args, const std::shared_ptr<const Config>& config);

}  // namespace korvo::main
