// The search_context tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in search_context.cpp,
// the execution in search_context_execute.cpp. Called on the MCP server's tool thread.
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

// Fields (accepted member names): project_root_path, query.
struct SearchContextArgs {
  std::optional<std::string> project_root_path;
  std::optional<std::string> query;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<SearchContextArgs> from_json(const nlohmann::json& arguments);
};

struct SearchContextToolDef {
  static constexpr std::string_view kName = "search_context";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct SearchContextTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const SearchContextArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
