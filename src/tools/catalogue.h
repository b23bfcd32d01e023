// The static table of the fifteen tools: name, description, input schema,
// decode+execute and the switch that turns each on. Read by the MCP server
// (tools/list, tools/call) on the main thread; the table itself is immutable.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace korvo::tools {

// Which switch turns a tool on.
enum class ToolGroup {
  Always,          // search_context
  PromptEnhancer,  // the PROMPT_ENHANCER variable, read at every use
  Memory,          // Config::enable_memory_tools
  Taste,           // Config::enable_taste_tools
  Task,            // Config::enable_task_tools
};

struct ToolEntry {
  std::string_view name;
  std::string_view (*description)();
  nlohmann::json (*input_schema)();
  // Decodes `arguments` (null: every field absent) and executes the tool. A
  // decoding failure is the error value; a tool failure is an "Error: ..." text.
  Result<std::string> (*call)(const nlohmann::json& arguments,
                              const std::shared_ptr<const Config>& config);
  ToolGroup group;
};

// Every tool, in the order of the tool list.
std::span<const ToolEntry> catalogue();

// Maps the accepted aliases ("codebase-retrieval", "batch-learn", "memory-event",
// "taste-context", "taste-profile") to tool names; any other name is unchanged.
std::string_view resolve_tool_alias(std::string_view name);

// The entry with exactly this tool name, or nullptr.
const ToolEntry* find_tool(std::string_view name);

// The switch rule on PROMPT_ENHANCER, read afresh at every call.
bool is_enhance_prompt_enabled();

// Whether the tool's switch is on.
bool is_tool_enabled(const ToolEntry& tool, const Config& config);

// The tools/list result: {"tools": [{"description", "inputSchema", "name"}, ...]} with
// only the enabled tools, in catalogue order.
nlohmann::json list_tools(const Config& config);

}  // namespace korvo::tools
