// Execution of the task_group tool.
#include "tools/task_group.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string TaskGroupTool::execute(const TaskGroupArgs&, const std::shared_ptr<const Config>&) {
  return not_available(TaskGroupToolDef::kName);
}

}  // namespace korvo::tools
