// Execution of the search_context tool.
#include "tools/search_context.h"
#include "tools/not_available.h"

namespace korvo::tools {

std::string SearchContextTool::execute(const SearchContextArgs&, const std::shared_ptr<const Config>&) {
  return not_available(SearchContextToolDef::kName);
}

}  // namespace korvo::tools
