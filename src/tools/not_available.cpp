/*
 * Builds the error text for a tool with no implementation and logs it under that tool's own
 * target.
 */
#include "tools/not_available.h"

#include "base/log.h"

namespace korvo::tools {

std::string not_available(std::string_view tool) {
  std::string message = "the " + std::string(tool) + " tool is not available yet";
  log::logger("korvod::tools::" + std::string(tool))->error("{}", message);
  return "Error: " + message;
}

}  // namespace korvo::tools
