// Execution of the memory_forget tool: removes one memory fact by id or by
// its exact content.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/memory_forget.h"

namespace korvo::tools {
namespace {
// Maps an absent or blank value to nullopt, so a whitespace-only id or content counts as not
// given, both in the check below and in the request.
std::optional<std::string> unless_blank(const std::optional<std::string>& v) {
  if (!v || memory::is_blank(*v)) return std::nullopt;
  return v;
}
}  // namespace

std::string MemoryForgetTool::execute(const MemoryForgetArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  std::optional<std::string> id = unless_blank(args.id);
  std::optional<std::string> content = unless_blank(args.content);
  // At least one of them must remain; when both do, both are sent to forget_memory.
  if (!id && !content) return "Error: id or content is required";
  auto log = log::logger("korvod::tools::memory_forget");
  log->info("Executing memory_forget");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  auto forgot = client.forget_memory(
      {.id = id,
       .content = content,
       .container_tag = memory::resolve_container_tag(args.container_tag, *config)});
  if (!forgot) {
    log->error("Memory forget failed: {}", forgot.error().message());
    return "Error: " + forgot.error().message();
  }
  // The reported id comes from forget_memory's result, not from the arguments, so a call by
  // content alone still names one.
  return "Forgot memory " + forgot->id;
}

}  // namespace korvo::tools
