// Execution of the memory_profile tool: the learned profile as JSON.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/memory_profile.h"

namespace korvo::tools {

std::string MemoryProfileTool::execute(const MemoryProfileArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  // Nothing is required, so the log line comes first with no input check.
  auto log = log::logger("korvod::tools::memory_profile");
  log->info("Executing memory_profile");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  std::optional<std::string> q;
  // An absent or blank q stays nullopt, so the request carries no search query; the threshold goes
  // through as given.
  if (args.q && !memory::is_blank(*args.q)) q = args.q;
  auto profile =
      client.profile({.container_tag = memory::resolve_container_tag(args.container_tag, *config),
                      .q = q,
                      .threshold = args.threshold});
  if (!profile) {
    log->error("Memory profile failed: {}", profile.error().message());
    return "Error: " + profile.error().message();
  }
  // Success returns the profile as indented JSON text.
  return memory::pretty_json(*profile);
}

}  // namespace korvo::tools
