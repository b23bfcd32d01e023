// Execution of the recall tool: a memory search, optionally followed by the
// Taste profile in Markdown.
#include "base/log.h"
#include "memory/supermemory.h"
#include "tools/recall.h"

namespace korvo::tools {

// Checks the query, searches memory under the resolved container tag, and returns the hits as
// pretty JSON. If include_profile is set, the Taste profile may follow. Only a failed search
// yields an "Error: " text.
std::string RecallTool::execute(const RecallArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  // memory::is_blank decides what counts as missing. The check runs before anything is logged or a
  // client is made, so a rejected call sends no request.
  if (!args.query || memory::is_blank(*args.query)) return "Error: query or q is required";
  auto log = log::logger("korvod::tools::recall");
  log->info("Executing recall");
  auto client =
      memory::SupermemoryClient::create(config, context.clients.service, context.cancel_check());
  // The same resolved tag scopes both the search and the profile lookup below, so the two always
  // refer to one container.
  const std::string tag = memory::resolve_container_tag(args.container_tag, *config);
  auto found = client.search({.q = *args.query,
                              .container_tag = tag,
                              .limit = args.limit,
                              .threshold = args.threshold,
                              .search_mode = args.search_mode});
  if (!found) {
    log->error("Recall failed: {}", found.error().message());
    return "Error: " + found.error().message();
  }
  std::string text = memory::pretty_json(*found);
  if (args.include_profile.value_or(false)) {
    // The search already succeeded: a missing profile is noted, not fatal.
    auto profile = client.taste_profile(tag, "markdown");
    if (profile) {
      // A Markdown horizontal rule separates the JSON hits from the Markdown profile.
      text += "\n\n---\n\n" + *profile;
    } else {
      log->warn("Taste profile unavailable: {}", profile.error().message());
      // The warning goes into the returned text as well, so the caller learns why no profile was
      // appended.
      text += "\n\nTaste profile unavailable: " + profile.error().message();
    }
  }
  return text;
}

}  // namespace korvo::tools
