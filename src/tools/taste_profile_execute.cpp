// Execution of the taste_profile tool: the Taste profile export, as the
// service wrote it.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/taste_profile.h"

namespace korvo::tools {

// Resolves the container tag from the arguments or the configuration, asks the service for the
// profile in the requested format, defaulting to markdown, and returns its text unchanged. A
// failure is logged and returned as an "Error: " string, so the caller gets text back either way.
std::string TasteProfileTool::execute(const TasteProfileArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  auto log = log::logger("korvod::tools::taste_profile");
  log->info("Executing taste_profile");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  auto profile = client.taste_profile(memory::resolve_container_tag(args.container_tag, *config),
                                      args.format.value_or("markdown"));
  if (!profile) {
    log->error("Taste profile failed: {}", profile.error().message());
    return "Error: " + profile.error().message();
  }
  return std::move(*profile);
}

}  // namespace korvo::tools
