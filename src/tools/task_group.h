// The task_group tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in task_group.cpp,
// the execution in task_group_execute.cpp. Called on the MCP server's tool thread.
#pragma once

#include <cstdint>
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

// Fields (accepted member names): action, name, group_id, blob_names.
struct TaskGroupArgs {
  std::optional<std::string> action;
  std::optional<std::string> name;
  std::optional<std::string> group_id;
  std::optional<std::vector<std::string>> blob_names;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<TaskGroupArgs> from_json(const nlohmann::json& arguments);
};

struct TaskGroupToolDef {
  static constexpr std::string_view kName = "task_group";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct TaskGroupTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const TaskGroupArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
