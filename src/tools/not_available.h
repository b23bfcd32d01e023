// The answer of a tool whose implementation has not landed yet.
#pragma once

#include <string>
#include <string_view>

namespace korvo::tools {

// Logs one ERROR line (target korvod::tools::<tool>) and gives
// "Error: the <tool> tool is not available yet".
std::string not_available(std::string_view tool);

}  // namespace korvo::tools
