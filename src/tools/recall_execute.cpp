// Execution of the recall tool.
#include "tools/recall.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string RecallTool::execute(const RecallArgs&, const std::shared_ptr<const Config>&) {
  return not_available(RecallToolDef::kName);
}

}  // namespace korvo::tools
