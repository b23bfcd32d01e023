// Execution of the plan tool: the project is indexed first so that the
// backend's planning agent sees current code, then asked for a draft todo
// list for the requirement.
#include "base/log.h"
#include "tasks/tasks.h"
#include "tools/plan.h"
#include "tools/project_agent.h"

namespace korvo::tools {

std::string PlanTool::execute(const PlanArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (is_blank(args.requirement)) return "Error: requirement is required";
  constexpr const char* kTarget = "korvod::tools::plan";
  auto log = log::logger(kTarget);

  auto run = [&]() -> Result<nlohmann::json> {
    // The project's blob names go with the request: the agent may use only
    // this project's code.
    auto blobs = index_project_for_agent(args.project_root_path, context, "plan", kTarget);
    if (!blobs) return fail(blobs.error());
    auto client =
        tasks::TasksClient::create(config, context.clients.service, context.cancel_check());
    return client.plan(*args.requirement, args.container_tag, *blobs);
  };
  auto answer = run();
  if (!answer) {
    log->error("Plan failed: {}", answer.error().message());
    return "Error: " + answer.error().message();
  }
  return pretty_json(*answer);
}

}  // namespace korvo::tools
