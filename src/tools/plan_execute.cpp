// Execution of the plan tool.
#include "tools/plan.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string PlanTool::execute(const PlanArgs&, const std::shared_ptr<const Config>&) {
  return not_available(PlanToolDef::kName);
}

}  // namespace korvo::tools
