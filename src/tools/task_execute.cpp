// Execution of the task tool.
#include "tools/task.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string TaskTool::execute(const TaskArgs&, const std::shared_ptr<const Config>&) {
  return not_available(TaskToolDef::kName);
}

}  // namespace korvo::tools
