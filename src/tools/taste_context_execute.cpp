// Execution of the taste_context tool.
#include "tools/taste_context.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string TasteContextTool::execute(const TasteContextArgs&, const std::shared_ptr<const Config>&) {
  return not_available(TasteContextToolDef::kName);
}

}  // namespace korvo::tools
