// Execution of the memory_profile tool.
#include "tools/memory_profile.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string MemoryProfileTool::execute(const MemoryProfileArgs&, const std::shared_ptr<const Config>&) {
  return not_available(MemoryProfileToolDef::kName);
}

}  // namespace korvo::tools
