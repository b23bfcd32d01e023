// Execution of the task tool: add, update, list and delete the tasks of a
// server-side task group through TasksClient.
#include "base/log.h"
#include "tasks/tasks.h"
#include "tools/project_agent.h"
#include "tools/task.h"

namespace korvo::tools {

std::string TaskTool::execute(const TaskArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (is_blank(args.action)) return "Error: action is required";
  const std::string& action = *args.action;
  auto log = log::logger("korvod::tools::task");
  log->info("Executing task action: {}", action);

  auto client = tasks::TasksClient::create(config, context.clients.service, context.cancel_check());

  auto finish = [&](const Result<nlohmann::json>& answer, const char* what) {
    if (!answer) {
      log->error("Task {} failed: {}", what, answer.error().message());
      return "Error: " + answer.error().message();
    }
    return pretty_json(*answer);
  };
  if (action == "add") {
    if (is_blank(args.group_id)) return "Error: group_id is required";
    if (!args.tasks || args.tasks->empty()) return "Error: tasks is required";
    std::vector<tasks::TaskInput> tasks;
    tasks.reserve(args.tasks->size());
    for (const auto& t : *args.tasks) {
      if (is_blank(t.content)) return "Error: tasks[].content is required";
      tasks.push_back(tasks::TaskInput{*t.content, t.status, t.sort_order});
    }
    return finish(client.add_tasks(*args.group_id, tasks), "add");
  }
  if (action == "update") {
    if (is_blank(args.task_id)) return "Error: task_id is required";
    // Empty content or status still counts as given; only absence does not.
    if (!args.content && !args.status && !args.sort_order) {
      return "Error: content, status, or sort_order is required";
    }
    return finish(client.update_task(*args.task_id,
                                     tasks::TaskUpdate{args.content, args.status, args.sort_order}),
                  "update");
  }
  if (action == "list") {
    // The status argument belongs to update; list filters by status_filter.
    return finish(client.list_tasks(args.group_id, args.status_filter), "list");
  }
  if (action == "delete") {
    if (is_blank(args.task_id)) return "Error: task_id is required";
    return finish(client.delete_task(*args.task_id), "delete");
  }
  return "Error: unknown action: " + action;
}

}  // namespace korvo::tools
