// Execution of the task_group tool: create, list and delete server-side task
// groups through TasksClient.
#include "base/log.h"
#include "tasks/tasks.h"
#include "tools/project_agent.h"
#include "tools/task_group.h"

namespace korvo::tools {

std::string TaskGroupTool::execute(const TaskGroupArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (is_blank(args.action)) return "Error: action is required";
  const std::string& action = *args.action;
  auto log = log::logger("korvod::tools::task_group");
  log->info("Executing task_group action: {}", action);

  auto client = tasks::TasksClient::create(config, context.clients.service, context.cancel_check());

  // Each action: its check, its request and the ERROR line of its failure.
  auto finish = [&](const Result<nlohmann::json>& answer, const char* what) {
    if (!answer) {
      log->error("Task group {} failed: {}", what, answer.error().message());
      return "Error: " + answer.error().message();
    }
    return pretty_json(*answer);
  };
  if (action == "create") {
    if (is_blank(args.name)) return "Error: name is required";
    return finish(
        client.create_group(*args.name, args.blob_names.value_or(std::vector<std::string>{})),
        "create");
  }
  if (action == "list") return finish(client.list_groups(), "list");
  if (action == "delete") {
    if (is_blank(args.group_id)) return "Error: group_id is required";
    return finish(client.delete_group(*args.group_id), "delete");
  }
  return "Error: unknown action: " + action;
}

}  // namespace korvo::tools
