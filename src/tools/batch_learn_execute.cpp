// Execution of the batch_learn tool.
#include "tools/batch_learn.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string BatchLearnTool::execute(const BatchLearnArgs&, const std::shared_ptr<const Config>&) {
  return not_available(BatchLearnToolDef::kName);
}

}  // namespace korvo::tools
