#include "tools/catalogue.h"

#include "tools/search_context.h"
#include "tools/enhance_prompt.h"
#include "tools/memory.h"
#include "tools/recall.h"
#include "tools/memory_forget.h"
#include "tools/memory_list.h"
#include "tools/memory_profile.h"
#include "tools/memory_event.h"
#include "tools/batch_learn.h"
#include "tools/taste_context.h"
#include "tools/taste_profile.h"
#include "tools/task_group.h"
#include "tools/task.h"
#include "tools/plan.h"
#include "tools/ask_project.h"

namespace korvo::tools {
namespace {

template <typename Args, typename Def, typename Tool>
Result<std::string> decode_and_execute(const nlohmann::json& arguments,
                                       const std::shared_ptr<const Config>& config) {
  Result<Args> args = Args::from_json(arguments);
  if (!args) return fail(args.error());
  return Tool::execute(*args, config);
}

template <typename Args, typename Def, typename Tool>
constexpr ToolEntry entry(ToolGroup group) {
  return ToolEntry{Def::kName, &Def::description, &Def::get_input_schema,
                   &decode_and_execute<Args, Def, Tool>, group};
}

constexpr ToolEntry kCatalogue[] = {
    entry<SearchContextArgs, SearchContextToolDef, SearchContextTool>(ToolGroup::Always),
    entry<EnhancePromptArgs, EnhancePromptToolDef, EnhancePromptTool>(ToolGroup::PromptEnhancer),
    entry<MemoryArgs, MemoryToolDef, MemoryTool>(ToolGroup::Memory),
    entry<RecallArgs, RecallToolDef, RecallTool>(ToolGroup::Memory),
    entry<MemoryForgetArgs, MemoryForgetToolDef, MemoryForgetTool>(ToolGroup::Memory),
    entry<MemoryListArgs, MemoryListToolDef, MemoryListTool>(ToolGroup::Memory),
    entry<MemoryProfileArgs, MemoryProfileToolDef, MemoryProfileTool>(ToolGroup::Memory),
    entry<MemoryEventArgs, MemoryEventToolDef, MemoryEventTool>(ToolGroup::Memory),
    entry<BatchLearnArgs, BatchLearnToolDef, BatchLearnTool>(ToolGroup::Memory),
    entry<TasteContextArgs, TasteContextToolDef, TasteContextTool>(ToolGroup::Taste),
    entry<TasteProfileArgs, TasteProfileToolDef, TasteProfileTool>(ToolGroup::Taste),
    entry<TaskGroupArgs, TaskGroupToolDef, TaskGroupTool>(ToolGroup::Task),
    entry<TaskArgs, TaskToolDef, TaskTool>(ToolGroup::Task),
    entry<PlanArgs, PlanToolDef, PlanTool>(ToolGroup::Task),
    entry<AskProjectArgs, AskProjectToolDef, AskProjectTool>(ToolGroup::Task),
};

}  // namespace

std::span<const ToolEntry> catalogue() { return kCatalogue; }

std::string_view resolve_tool_alias(std::string_view name) {
  if (name == "codebase-retrieval") return "search_context";
  if (name == "batch-learn") return "batch_learn";
  if (name == "memory-event") return "memory_event";
  if (name == "taste-context") return "taste_context";
  if (name == "taste-profile") return "taste_profile";
  return name;
}

const ToolEntry* find_tool(std::string_view name) {
  for (const ToolEntry& tool : kCatalogue)
    if (tool.name == name) return &tool;
  return nullptr;
}

bool is_enhance_prompt_enabled() { return env_switch("PROMPT_ENHANCER"); }

bool is_tool_enabled(const ToolEntry& tool, const Config& config) {
  switch (tool.group) {
    case ToolGroup::Always: return true;
    case ToolGroup::PromptEnhancer: return is_enhance_prompt_enabled();
    case ToolGroup::Memory: return config.enable_memory_tools;
    case ToolGroup::Taste: return config.enable_taste_tools;
    case ToolGroup::Task: return config.enable_task_tools;
  }
  return false;
}

nlohmann::json list_tools(const Config& config) {
  nlohmann::json tools = nlohmann::json::array();
  bool enhance_prompt = is_enhance_prompt_enabled();  // one read per list
  for (const ToolEntry& tool : kCatalogue) {
    bool on = tool.group == ToolGroup::PromptEnhancer ? enhance_prompt : is_tool_enabled(tool, config);
    if (!on) continue;
    tools.push_back({{"name", tool.name},
                     {"description", tool.description()},
                     {"inputSchema", tool.input_schema()}});
  }
  return nlohmann::json{{"tools", std::move(tools)}};
}

}  // namespace korvo::tools
