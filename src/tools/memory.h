// The memory tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in memory.cpp,
// the execution in memory_execute.cpp. Called on the MCP server's tool thread.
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

// Fields (accepted member names): content, container_tag or containerTag, metadata, task_type or
// taskType.
struct MemoryArgs {
  std::optional<std::string> content;
  std::optional<std::string> container_tag;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> task_type;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<MemoryArgs> from_json(const nlohmann::json& arguments);
};

struct MemoryToolDef {
  static constexpr std::string_view kName = "memory";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct MemoryTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const MemoryArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
