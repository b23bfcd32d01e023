// Execution of the memory_event tool.
#include "tools/memory_event.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string MemoryEventTool::execute(const MemoryEventArgs&, const std::shared_ptr<const Config>&) {
  return not_available(MemoryEventToolDef::kName);
}

}  // namespace korvo::tools
