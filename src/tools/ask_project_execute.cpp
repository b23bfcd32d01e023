// Execution of the ask_project tool.
#include "tools/ask_project.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string AskProjectTool::execute(const AskProjectArgs&, const std::shared_ptr<const Config>&) {
  return not_available(AskProjectToolDef::kName);
}

}  // namespace korvo::tools
