// The task tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in task.cpp,
// the execution in task_execute.cpp. Called on the MCP server's tool thread.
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

// One item of the tasks list of an "add".
struct TaskInput {
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<int64_t> sort_order;

  static Result<TaskInput> from_json(const nlohmann::json& item);
};

// Fields (accepted member names): action, group_id, tasks, task_id, content, status, sort_order,
// status_filter.
struct TaskArgs {
  std::optional<std::string> action;
  std::optional<std::string> group_id;
  std::optional<std::vector<TaskInput>> tasks;
  std::optional<std::string> task_id;
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<int64_t> sort_order;
  std::optional<std::string> status_filter;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<TaskArgs> from_json(const nlohmann::json& arguments);
};

struct TaskToolDef {
  static constexpr std::string_view kName = "task";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct TaskTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const TaskArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
