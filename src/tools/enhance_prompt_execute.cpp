// Execution of the enhance_prompt tool.
#include "tools/enhance_prompt.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string EnhancePromptTool::execute(const EnhancePromptArgs&, const std::shared_ptr<const Config>&) {
  return not_available(EnhancePromptToolDef::kName);
}

}  // namespace korvo::tools
