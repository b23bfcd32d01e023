// Execution of the memory_list tool.
#include "tools/memory_list.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string MemoryListTool::execute(const MemoryListArgs&, const std::shared_ptr<const Config>&) {
  return not_available(MemoryListToolDef::kName);
}

}  // namespace korvo::tools
