// Execution of the batch_learn tool: sends a batch of prompts for Taste
// learning. The prompts are sent as given; the service skips blank and
// repeated ones and says how many.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/batch_learn.h"

namespace korvo::tools {

std::string BatchLearnTool::execute(const BatchLearnArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (!args.source || memory::is_blank(*args.source)) return "Error: source is required";
  if (!args.prompts || args.prompts->empty()) return "Error: prompts is required";
  auto log = log::logger("korvod::tools::batch_learn");
  log->info("Executing batch_learn");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  auto learned = client.learn_batch(
      {.container_tag = memory::resolve_container_tag(args.container_tag, *config),
       .source = *args.source,
       .prompts = *args.prompts});
  if (!learned) {
    log->error("Batch learn failed: {}", learned.error().message());
    return "Error: " + learned.error().message();
  }
  return "Batch learning " + learned->status + ": imported " +
         std::to_string(learned->imported_events) + ", skipped " +
         std::to_string(learned->skipped_events);
}

}  // namespace korvo::tools
