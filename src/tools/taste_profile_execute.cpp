// Execution of the taste_profile tool.
#include "tools/taste_profile.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string TasteProfileTool::execute(const TasteProfileArgs&, const std::shared_ptr<const Config>&) {
  return not_available(TasteProfileToolDef::kName);
}

}  // namespace korvo::tools
