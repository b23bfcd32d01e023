// Execution of the memory tool.
#include "tools/memory.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string MemoryTool::execute(const MemoryArgs&, const std::shared_ptr<const Config>&) {
  return not_available(MemoryToolDef::kName);
}

}  // namespace korvo::tools
