// Execution of the memory tool: saves one memory document.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/memory.h"

namespace korvo::tools {

std::string MemoryTool::execute(const MemoryArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  // Absent or blank content is refused before any log line or client is created, so such a call
  // sends nothing.
  if (!args.content || memory::is_blank(*args.content)) return "Error: content is required";
  auto log = log::logger("korvod::tools::memory");
  log->info("Executing memory save");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  // The container tag is chosen by resolve_container_tag from the argument and the config.
  auto saved = client.save_memory(
      {.content = *args.content,
       .container_tag = memory::resolve_container_tag(args.container_tag, *config),
       .metadata = args.metadata,
       .task_type = args.task_type});
  if (!saved) {
    log->error("Memory save failed: {}", saved.error().message());
    return "Error: " + saved.error().message();
  }
  // Success reports the saved document's id and status: id d1 with status s reads Saved memory d1
  // (s).
  return "Saved memory " + saved->id + " (" + saved->status + ")";
}

}  // namespace korvo::tools
