// The static table of the fifteen tools: name, title, description, input
// schema, what a call does to its surroundings, decode+execute and the switch
// that turns each on. Read by the MCP server (tools/list on its reading
// thread, tools/call on its tool thread); the table itself is immutable.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "tools/context.h"

namespace korvo::tools {

// Which switch turns a tool on.
enum class ToolGroup {
  Always,          // search_context
  PromptEnhancer,  // the PROMPT_ENHANCER variable, read at every use
  Memory,          // Config::enable_memory_tools
  Taste,           // Config::enable_taste_tools
  Task,            // Config::enable_task_tools
};

// What a call does to its surroundings, as MCP clients are told it.
struct ToolEffects {
  bool read_only;    // changes nothing, locally or remotely
  bool destructive;  // may delete or overwrite (meaningful when not read-only)
  bool idempotent;   // a repeated call with the same arguments changes nothing more
  // Every tool reaches the backend service, so every one is "open world".
  // Writing the project's .korvod directory or .gitignore counts as a change.
};

struct ToolEntry {
  std::string_view name;
  std::string_view title;  // for people: "Search Context"
  std::string_view (*description)();
  nlohmann::json (*input_schema)();
  // Decodes `arguments` (null: every field absent) only: the decoding failure,
  // if any.
  Result<void> (*check)(const nlohmann::json& arguments);
  // Decodes `arguments` and executes the tool. A decoding failure is the
  // error value; a tool failure is an "Error: ..." text.
  Result<std::string> (*call)(const nlohmann::json& arguments, const ToolContext& context);
  ToolGroup group;
  ToolEffects effects;
};

// The annotations object of a tool (title, readOnlyHint, destructiveHint,
// idempotentHint, openWorldHint).
nlohmann::json tool_annotations(const ToolEntry& tool);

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

// What a tools/list entry carries besides name, description and input schema.
struct ListDetail {
  bool annotations = false;  // "annotations" (protocol revisions from 2025-03-26)
  bool title = false;        // a top-level "title" (from 2025-06-18)
};

// The tools/list result: {"tools": [{"description", "inputSchema", "name"}, ...]} with
// only the enabled tools, in catalogue order, plus what `detail` asks for.
nlohmann::json list_tools(const Config& config, ListDetail detail = {});

}  // namespace korvo::tools
