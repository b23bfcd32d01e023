// The recall tool: its argument record, its definition (name, description,
// input schema) and its execution. Decoding and definition live in recall.cpp,
// the execution in recall_execute.cpp. Called on the MCP server's tool thread.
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

// Fields (accepted member names): query or q, container_tag or containerTag, limit, threshold,
// search_mode or searchMode, include_profile.
struct RecallArgs {
  std::optional<std::string> query;
  std::optional<std::string> container_tag;
  std::optional<uint64_t> limit;
  std::optional<double> threshold;
  std::optional<std::string> search_mode;
  std::optional<bool> include_profile;

  // Decodes the tools/call arguments; null means every field absent. Fails on a
  // wrong member type or on both names of one field (duplicate field).
  static Result<RecallArgs> from_json(const nlohmann::json& arguments);
};

struct RecallToolDef {
  static constexpr std::string_view kName = "recall";
  static std::string_view description();
  // Built afresh on every call.
  static nlohmann::json get_input_schema();
};

struct RecallTool {
  // Runs the tool to the end. Never throws: every failure is a text that
  // begins "Error: " (and one ERROR log line).
  static std::string execute(const RecallArgs& args, const ToolContext& context);
};

}  // namespace korvo::tools
