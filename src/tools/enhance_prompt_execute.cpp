// Execution of the enhance_prompt tool.
#include <algorithm>

#include "base/log.h"
#include "enhancer/prompt_enhancer.h"
#include "tools/enhance_prompt.h"

namespace korvo::tools {

std::string EnhancePromptTool::execute(const EnhancePromptArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  auto log = log::logger("korvod::tools::enhance_prompt");
  // An absent prompt and an empty one fail alike, before any log line or enhancer exists; a prompt
  // made only of spaces is not empty and goes on.
  if (!args.prompt || args.prompt->empty()) return "Error: prompt is required";
  log->info("Executing enhance_prompt");

  std::optional<std::string> project_root;
  if (args.project_root_path) {
    project_root = *args.project_root_path;
    // Backslashes become forward slashes, so a\b\c is logged and passed as a/b/c.
    std::replace(project_root->begin(), project_root->end(), '\\', '/');
    log->info("Project path: {}", *project_root);
  }
  // An absent history is sent as an empty string.
  const std::string history = args.conversation_history.value_or("");

  auto enhancer = enhancer::PromptEnhancer::create(config);
  if (!enhancer) {
    log->error("Failed to create PromptEnhancer: {}", enhancer.error().message());
    return "Error: " + enhancer.error().message();
  }

  Result<std::string> result;
  // The config flag picks enhance, the mode in which the user reviews the text in a browser, or
  // enhance_simple; failures from either share the handling below.
  if (config->webbrowser_enhance_prompt) {
    result = enhancer->enhance(*args.prompt, history, project_root);
  } else {
    result = enhancer->enhance_simple(*args.prompt, history, project_root);
  }
  if (!result) {
    log->error("Enhancement failed: {}", result.error().message());
    return "Error: " + result.error().message();
  }
  return std::move(*result);
}

}  // namespace korvo::tools
