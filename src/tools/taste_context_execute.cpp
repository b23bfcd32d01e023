// Execution of the taste_context tool: the Markdown Taste profile of the
// container. Query, category and limit are logged for diagnosis only; they
// do not narrow the export.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/taste_context.h"

namespace korvo::tools {
namespace {
std::string field(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v).dump() : "none";
}
std::string field(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "none"; }
}  // namespace

std::string TasteContextTool::execute(const TasteContextArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  auto log = log::logger("korvod::tools::taste_context");
  log->info("Executing taste_context query={} category={} limit={}", field(args.query),
            field(args.category), field(args.limit));
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  auto profile =
      client.taste_profile(memory::resolve_container_tag(args.container_tag, *config), "markdown");
  if (!profile) {
    log->error("Taste context failed: {}", profile.error().message());
    return "Error: " + profile.error().message();
  }
  return std::move(*profile);
}

}  // namespace korvo::tools
