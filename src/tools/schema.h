// Helpers for the tools' input schemas: every schema is an object with the
// members type "object", properties and required. nlohmann::json keeps object
// members sorted by name, which is the byte order clients see.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvo::tools {

// Description of project_root_path in search_context, plan and ask_project.
inline constexpr const char* kProjectRootDescription =
    "Absolute path to the project root directory. Use forward slashes (/) as separators. "
    "Example: /Users/username/projects/myproject or C:/Users/username/projects/myproject";
// Description of container_tag / containerTag wherever it appears.
inline constexpr const char* kContainerTagDescription = "Optional memory container tag";

// {"properties": properties, "required": required (in the given order), "type": "object"}.
inline nlohmann::json object_schema(nlohmann::json properties, std::vector<std::string> required) {
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = nlohmann::json::array();
  for (auto& name : required) schema["required"].push_back(std::move(name));
  return schema;
}

}  // namespace korvo::tools
