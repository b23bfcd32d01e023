// Execution of the ask_project tool: the project is indexed first so that the
// backend's agent sees current code, then asked the question; the answer text
// is the result.
#include "base/log.h"
#include "tasks/tasks.h"
#include "tools/ask_project.h"
#include "tools/project_agent.h"

namespace korvo::tools {

std::string AskProjectTool::execute(const AskProjectArgs& args, const ToolContext& context) {
  const std::shared_ptr<const Config>& config = context.config;
  if (is_blank(args.question)) return "Error: question is required";
  constexpr const char* kTarget = "korvod::tools::ask_project";
  auto log = log::logger(kTarget);

  auto run = [&]() -> Result<tasks::AskProjectResponse> {
    auto blobs = index_project_for_agent(args.project_root_path, context, "ask_project", kTarget);
    if (!blobs) return fail(blobs.error());
    auto client =
        tasks::TasksClient::create(config, context.clients.service, context.cancel_check());
    return client.ask(*args.question, args.container_tag, *blobs);
  };
  auto answer = run();
  if (!answer) {
    log->error("Ask project failed: {}", answer.error().message());
    return "Error: " + answer.error().message();
  }
  return answer->answer;
}

}  // namespace korvo::tools
