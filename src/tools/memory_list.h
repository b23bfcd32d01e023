// The memory_list tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in memory_list.cpp,
// the execution in memory_list_execute.cpp. Called on the MCP server's tool thread.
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

// Fields (accepted member names): container_tag or containerTag, limit, page, include_content or
// includeContent.
struct MemoryListArgs {
  std::optional<std::string> container_tag;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> page;
  std::optional<bool> include_content;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<MemoryListArgs> from_json(const nlohmann::json& arguments);
};

struct MemoryListToolDef {
  static constexpr std::string_view kName = "memory_list";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct MemoryListTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const MemoryListArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
