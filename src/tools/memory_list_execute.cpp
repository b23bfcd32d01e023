// Execution of the memory_list tool: one page of stored memory documents.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/memory_list.h"

namespace korvo::tools {

// Every argument is optional, so no input check comes before the log line and the request.
std::string MemoryListTool::execute(const MemoryListArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  auto log = log::logger("korvod::tools::memory_list");
  log->info("Executing memory_list");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  // limit falls back to 20 and include_content to true, as the schema says; an absent page stays
  // absent.
  auto listed = client.list_memories(
      {.container_tag = memory::resolve_container_tag(args.container_tag, *config),
       .limit = args.limit.value_or(20),
       .page = args.page,
       .include_content = args.include_content.value_or(true)});
  if (!listed) {
    log->error("Memory list failed: {}", listed.error().message());
    return "Error: " + listed.error().message();
  }
  // The listing is returned as indented JSON text.
  return memory::pretty_json(*listed);
}

}  // namespace korvo::tools
