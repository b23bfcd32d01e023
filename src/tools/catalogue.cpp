/*
 * Builds a fixed table of fifteen tool rows at compile time and answers lookups over it: alias
 * mapping, exact-name search, each row's on/off switch and the tools/list result. Each row's check
 * and call pointers are template instances that decode the JSON arguments with the record's
 * from_json first, so a decoding failure returns as the error value and never reaches the tool.
 * list_tools walks the rows in order, keeps the enabled ones and adds title and annotations on
 * request.
 */
#include "tools/catalogue.h"

#include "tools/ask_project.h"
#include "tools/batch_learn.h"
#include "tools/enhance_prompt.h"
#include "tools/memory.h"
#include "tools/memory_event.h"
#include "tools/memory_forget.h"
#include "tools/memory_list.h"
#include "tools/memory_profile.h"
#include "tools/plan.h"
#include "tools/recall.h"
#include "tools/search_context.h"
#include "tools/task.h"
#include "tools/task_group.h"
#include "tools/taste_context.h"
#include "tools/taste_profile.h"

namespace korvo::tools {
namespace {

// Serves as ToolEntry::check: the decoded record is dropped and only a failure is passed on, so
// arguments can be validated without running the tool.
template <typename Args>
Result<void> decode_only(const nlohmann::json& arguments) {
  Result<Args> args = Args::from_json(arguments);
  if (!args) return fail(args.error());
  return {};
}

// Serves as ToolEntry::call: the tool runs only after a successful decode, and its Result passes
// through unchanged, so a tool failure given as text stays a success value here.
template <typename Args, typename Tool>
Result<std::string> decode_and_execute(const nlohmann::json& arguments,
                                       const ToolContext& context) {
  Result<Args> args = Args::from_json(arguments);
  if (!args) return fail(args.error());
  return Tool::execute(*args, context);
}

// Description and schema are stored as function pointers, so their text is built only when a list
// or lookup asks for it.
template <typename Args, typename Def, typename Tool>
constexpr ToolEntry entry(std::string_view title, ToolGroup group, ToolEffects effects) {
  return ToolEntry{Def::kName,
                   title,
                   &Def::description,
                   &Def::get_input_schema,
                   &decode_only<Args>,
                   &decode_and_execute<Args, Tool>,
                   group,
                   effects};
}

// {read_only, destructive, idempotent}
constexpr ToolEffects kReads{true, false, true};
// Index runs write the project's .korvod (the index file; the directory and
// a .gitignore line on first use); uploading the same files again adds
// nothing. enhance_prompt only reads the index, but looking for it creates
// the .korvod directory the same way.
constexpr ToolEffects kWritesKorvod{false, false, true};
constexpr ToolEffects kAdds{false, false, false};    // new remote records each call
constexpr ToolEffects kForgets{false, true, true};   // deletes one remote record
constexpr ToolEffects kManages{false, true, false};  // create, update or delete

// Row order is the tools/list order, and find_tool returns the first matching row, so names must
// stay distinct; effects feed tool_annotations and the group picks the switch.
constexpr ToolEntry kCatalogue[] = {
    entry<SearchContextArgs, SearchContextToolDef, SearchContextTool>(
        "Search Context", ToolGroup::Always, kWritesKorvod),
    entry<EnhancePromptArgs, EnhancePromptToolDef, EnhancePromptTool>(
        "Enhance Prompt", ToolGroup::PromptEnhancer, kWritesKorvod),
    entry<MemoryArgs, MemoryToolDef, MemoryTool>("Save Memory", ToolGroup::Memory, kAdds),
    entry<RecallArgs, RecallToolDef, RecallTool>("Recall Memories", ToolGroup::Memory, kReads),
    entry<MemoryForgetArgs, MemoryForgetToolDef, MemoryForgetTool>("Forget Memory",
                                                                   ToolGroup::Memory, kForgets),
    entry<MemoryListArgs, MemoryListToolDef, MemoryListTool>("List Memories", ToolGroup::Memory,
                                                             kReads),
    entry<MemoryProfileArgs, MemoryProfileToolDef, MemoryProfileTool>("Memory Profile",
                                                                      ToolGroup::Memory, kReads),
    entry<MemoryEventArgs, MemoryEventToolDef, MemoryEventTool>("Record Memory Event",
                                                                ToolGroup::Memory, kAdds),
    entry<BatchLearnArgs, BatchLearnToolDef, BatchLearnTool>("Batch Learn", ToolGroup::Memory,
                                                             kAdds),
    entry<TasteContextArgs, TasteContextToolDef, TasteContextTool>("Taste Context",
                                                                   ToolGroup::Taste, kReads),
    entry<TasteProfileArgs, TasteProfileToolDef, TasteProfileTool>("Taste Profile",
                                                                   ToolGroup::Taste, kReads),
    entry<TaskGroupArgs, TaskGroupToolDef, TaskGroupTool>("Task Groups", ToolGroup::Task, kManages),
    entry<TaskArgs, TaskToolDef, TaskTool>("Tasks", ToolGroup::Task, kManages),
    entry<PlanArgs, PlanToolDef, PlanTool>("Plan", ToolGroup::Task, kWritesKorvod),
    entry<AskProjectArgs, AskProjectToolDef, AskProjectTool>("Ask Project", ToolGroup::Task,
                                                             kWritesKorvod),
};

}  // namespace

std::span<const ToolEntry> catalogue() { return kCatalogue; }

// Only these five exact, case-sensitive spellings are rewritten; "search-context", for instance,
// comes back unchanged and find_tool then finds nothing for it.
std::string_view resolve_tool_alias(std::string_view name) {
  if (name == "codebase-retrieval") return "search_context";
  if (name == "batch-learn") return "batch_learn";
  if (name == "memory-event") return "memory_event";
  if (name == "taste-context") return "taste_context";
  if (name == "taste-profile") return "taste_profile";
  return name;
}

// Exact comparison only, so aliases must be resolved before this; the pointer refers into the
// static table and stays valid for the program's life.
const ToolEntry* find_tool(std::string_view name) {
  for (const ToolEntry& tool : kCatalogue)
    if (tool.name == name) return &tool;
  return nullptr;
}

bool is_enhance_prompt_enabled() { return env_switch("PROMPT_ENHANCER"); }

// Only PromptEnhancer ignores config; the final return is reached only for a value outside the
// enumerators.
bool is_tool_enabled(const ToolEntry& tool, const Config& config) {
  switch (tool.group) {
    case ToolGroup::Always:
      return true;
    case ToolGroup::PromptEnhancer:
      return is_enhance_prompt_enabled();
    case ToolGroup::Memory:
      return config.enable_memory_tools;
    case ToolGroup::Taste:
      return config.enable_taste_tools;
    case ToolGroup::Task:
      return config.enable_task_tools;
  }
  return false;
}

// For read-only rows the destructive and idempotent hints are omitted: Recall Memories gives
// title, readOnlyHint true and openWorldHint true, while Forget Memory also gives destructiveHint
// true and idempotentHint true.
nlohmann::json tool_annotations(const ToolEntry& tool) {
  nlohmann::json a = {
      {"title", tool.title}, {"readOnlyHint", tool.effects.read_only}, {"openWorldHint", true}};
  if (!tool.effects.read_only) {
    a["destructiveHint"] = tool.effects.destructive;
    a["idempotentHint"] = tool.effects.idempotent;
  }
  return a;
}

nlohmann::json list_tools(const Config& config, ListDetail detail) {
  nlohmann::json tools = nlohmann::json::array();
  bool enhance_prompt = is_enhance_prompt_enabled();  // one read per list
  for (const ToolEntry& tool : kCatalogue) {
    // The PromptEnhancer group skips is_tool_enabled so every row agrees with the single reading
    // taken above.
    bool on =
        tool.group == ToolGroup::PromptEnhancer ? enhance_prompt : is_tool_enabled(tool, config);
    if (!on) continue;
    // nlohmann::json's default object keeps keys sorted, so the dump reads description,
    // inputSchema, name whatever the insertion order.
    nlohmann::json item = {{"name", tool.name},
                           {"description", tool.description()},
                           {"inputSchema", tool.input_schema()}};
    if (detail.title) item["title"] = tool.title;
    if (detail.annotations) item["annotations"] = tool_annotations(tool);
    tools.push_back(std::move(item));
  }
  return nlohmann::json{{"tools", std::move(tools)}};
}

}  // namespace korvo::tools
