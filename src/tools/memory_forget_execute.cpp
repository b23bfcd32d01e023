// Execution of the memory_forget tool.
#include "tools/memory_forget.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string MemoryForgetTool::execute(const MemoryForgetArgs&, const std::shared_ptr<const Config>&) {
  return not_available(MemoryForgetToolDef::kName);
}

}  // namespace korvo::tools
