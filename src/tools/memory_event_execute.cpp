// Execution of the memory_event tool: records one behaviour event. The event
// type is not checked here; the service refuses the types it does not know.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/memory_event.h"

namespace korvo::tools {

std::string MemoryEventTool::execute(const MemoryEventArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (!args.type || memory::is_blank(*args.type)) return "Error: type is required";
  if (!args.content || memory::is_blank(*args.content)) return "Error: content is required";
  auto log = log::logger("korvod::tools::memory_event");
  log->info("Executing memory_event");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  auto recorded = client.record_event(
      {.container_tag = memory::resolve_container_tag(args.container_tag, *config),
       .type = *args.type,
       .content = *args.content,
       .source = args.source.value_or("mcp/client"),
       .metadata = args.metadata});
  if (!recorded) {
    log->error("Memory event failed: {}", recorded.error().message());
    return "Error: " + recorded.error().message();
  }
  return "Recorded memory event " + recorded->id + " (" + recorded->status + ")";
}

}  // namespace korvo::tools
