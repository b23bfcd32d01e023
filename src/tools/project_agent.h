// Shared parts of the task_group, task, plan and ask_project tools: the blank
// test of their arguments, the pretty JSON of their results, and the procedure
// of plan and ask_project that brings the project's index up to date before
// the backend agent is asked. Called on the MCP server's tool thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/context.h"

namespace korvo::tools {

// Missing, or empty after trimming white space.
bool is_blank(const std::optional<std::string>& value);

// Two-space indentation, one member per line.
std::string pretty_json(const nlohmann::json& value);

// Checks project_root_path (required; "\" read as "/"; must exist and be a
// directory), logs "Executing {tool} for: {path}" at INFO on `log_target`,
// builds the project's IndexManager and runs the index preparation: the
// project is indexed and uploaded so that the backend holds its current code.
// Gives the blob names of the fresh index, or the error message the tool
// shows after "Error: ".
Result<std::vector<std::string>> index_project_for_agent(
    const std::optional<std::string>& project_root_path, const ToolContext& context,
    std::string_view tool, std::string_view log_target);

}  // namespace korvo::tools
