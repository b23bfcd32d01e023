/*
 * Tests the tool table against fixed expectations: which tools tools/list shows under each
 * combination of config switches and PROMPT_ENHANCER values, the key order and shape of every
 * listed entry and its input schema, exact description lengths and fragments, exact schema dumps
 * for several tools, alias resolution, and argument decoding including the precise text of each
 * decoding error. Tests that list tools set PROMPT_ENHANCER explicitly so the process environment
 * cannot change their outcome.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "testing/env.h"
#include "tools/memory_list.h"
#include "tools/recall.h"
#include "tools/search_context.h"
#include "tools/task.h"

namespace korvo::tools {
namespace {

// Only the three group switches are set; every other Config field keeps its default.
Config config_with(bool memory, bool taste, bool task) {
  Config c;
  c.enable_memory_tools = memory;
  c.enable_taste_tools = taste;
  c.enable_task_tools = task;
  return c;
}

// Returns the listed names in list order, so comparisons below check both membership and order.
std::vector<std::string> listed(const Config& config) {
  std::vector<std::string> names;
  const nlohmann::json list = list_tools(config);
  for (const auto& t : list["tools"]) names.push_back(t["name"]);
  return names;
}

// Must match the catalogue row order exactly, since every OrderAndSwitches case compares whole
// ordered vectors.
const std::vector<std::string> kAll = {
    "search_context", "enhance_prompt", "memory",       "recall",      "memory_forget",
    "memory_list",    "memory_profile", "memory_event", "batch_learn", "taste_context",
    "taste_profile",  "task_group",     "task",         "plan",        "ask_project"};

TEST(ToolList, OrderAndSwitches) {
  // Removes names while keeping the remaining order, so expected lists stay in catalogue order.
  auto without = [](std::vector<std::string> names, std::set<std::string> drop) {
    std::erase_if(names, [&](const std::string& n) { return drop.contains(n); });
    return names;
  };
  const std::set<std::string> memory = {"memory",      "recall",         "memory_forget",
                                        "memory_list", "memory_profile", "memory_event",
                                        "batch_learn"};
  // Each case pairs a PROMPT_ENHANCER value (nullptr for the variable's unset state) with a config
  // and the ordered names expected. The cases expect "disabled", " Off " and "false" to hide
  // enhance_prompt, while "1" and "no" leave it listed; search_context stays listed even with
  // every switch off.
  struct Case {
    const char* name;
    const char* prompt_enhancer;
    Config config;
    std::vector<std::string> expect;
  } cases[] = {
      {"everything on", nullptr, config_with(true, true, true), kAll},
      {"memory off", nullptr, config_with(false, true, true), without(kAll, memory)},
      {"taste off", nullptr, config_with(true, false, true),
       without(kAll, {"taste_context", "taste_profile"})},
      {"task off", nullptr, config_with(true, true, false),
       without(kAll, {"task_group", "task", "plan", "ask_project"})},
      {"PROMPT_ENHANCER=disabled", "disabled", config_with(true, true, true),
       without(kAll, {"enhance_prompt"})},
      {"PROMPT_ENHANCER= Off ", " Off ", config_with(true, true, true),
       without(kAll, {"enhance_prompt"})},
      {"PROMPT_ENHANCER=1", "1", config_with(true, true, true), kAll},
      {"PROMPT_ENHANCER=no", "no", config_with(true, true, true), kAll},
      {"everything off", "false", config_with(false, false, false), {"search_context"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so the variable's setting ends with each case and cannot leak into
    // the next.
    ScopedEnv pe("PROMPT_ENHANCER", c.prompt_enhancer);
    EXPECT_EQ(listed(c.config), c.expect);
  }
}

// With every switch on and PROMPT_ENHANCER unset, all fifteen tools must be listed, and each must
// have the plain three-key shape that default ListDetail gives.
TEST(ToolList, EntryAndSchemaShape) {
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  const std::set<std::string> types = {"string", "integer", "number", "boolean", "object", "array"};
  const nlohmann::json list = list_tools(config_with(true, true, true));
  ASSERT_EQ(list["tools"].size(), 15u);
  for (const auto& tool : list["tools"]) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    std::string dumped = tool.dump();
    // These substring checks rely on sorted keys: description first, then inputSchema beginning
    // with properties, then type closing the schema before name.
    EXPECT_TRUE(dumped.starts_with(R"({"description":)"));
    EXPECT_NE(dumped.find(R"(,"inputSchema":{"properties":{)"), std::string::npos);
    EXPECT_NE(dumped.find(R"(,"type":"object"},"name":")"), std::string::npos);
    const auto& schema = tool["inputSchema"];
    // Exactly properties, required and type, so a schema with any extra top-level key fails here.
    EXPECT_EQ(schema.size(), 3u);
    for (const auto& required : schema["required"])
      EXPECT_TRUE(schema["properties"].contains(required));
    // Every property must carry a type from the set above and a non-empty description, and must
    // have items exactly when its type is array.
    for (const auto& [name, prop] : schema["properties"].items()) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(types.contains(prop["type"].get<std::string>()));
      EXPECT_FALSE(prop["description"].get<std::string>().empty());
      EXPECT_EQ(prop.contains("items"), prop["type"] == "array");
    }
  }
}

// Pins exact byte lengths and fragments of long descriptions, so any edit to that text, even
// whitespace, fails here until the numbers are updated.
TEST(ToolDefinitions, LongDescriptions) {
  const auto& sc = SearchContextToolDef::description();
  EXPECT_EQ(sc.size(), 1726u);
  EXPECT_TRUE(sc.starts_with("IMPORTANT: This is the primary tool for searching the codebase."));
  EXPECT_NE(sc.find("\n\n## When to Use\n- When you don't know which files"), std::string::npos);
  EXPECT_TRUE(sc.ends_with("or when searching within specific files."));

  auto ep = find_tool("enhance_prompt")->description();
  EXPECT_EQ(ep.size(), 887u);
  // The byte escapes pin exact non-ASCII bytes in the description independently of the source
  // file's encoding.
  EXPECT_NE(
      ep.find("Examples: \"\xe6\x96\xb0\xe5\x8a\xa0\xe4\xb8\x80\xe4\xb8\xaa\xe7\x99\xbb\xe5\xbd\x95"
              "\xe9\xa1\xb5\xe9\x9d\xa2-Enhancer\", \"Add login feature -enhance\""),
      std::string::npos);
  EXPECT_NE(
      ep.find(
          "(Chinese input \xe2\x86\x92 Chinese output, English input \xe2\x86\x92 English output)"),
      std::string::npos);
  EXPECT_TRUE(ep.ends_with("\n\nSupports English and Chinese."));

  auto query = SearchContextToolDef::get_input_schema()["properties"]["query"]["description"]
                   .get<std::string>();
  EXPECT_EQ(query.size(), 952u);
  EXPECT_TRUE(query.ends_with("- \"How is the database connected to the application?\""));

  EXPECT_NE(find_tool("plan")->description().find("DRAFT ONLY \xe2\x80\x94 review it"),
            std::string::npos);
}

// Whole entries, written out from the documented tables.
TEST(ToolDefinitions, ExactSchemas) {
  // Shared by the tools that accept both containerTag and container_tag, each alias being listed
  // as its own property; ask_project lists only the snake_case spelling.
  const std::string kTag = R"J({"description":"Optional memory container tag","type":"string"})J";
  struct Case {
    const char* tool;
    std::string schema;
  } cases[] = {
      {"taste_profile",
       R"J({"properties":{"containerTag":)J" + kTag + R"J(,"container_tag":)J" + kTag +
           R"J(,"format":{"description":"Profile format","enum":["markdown","json"],"type":"string"}},"required":[],"type":"object"})J"},
      {"memory_list",
       R"J({"properties":{"containerTag":)J" + kTag + R"J(,"container_tag":)J" + kTag +
           R"J(,"includeContent":{"default":true,"description":"Include memory content, defaults to true","type":"boolean"})J"
           R"J(,"include_content":{"default":true,"description":"Include memory content, defaults to true","type":"boolean"})J"
           R"J(,"limit":{"default":20,"description":"Maximum memories to list, defaults to 20","type":"integer"})J"
           R"J(,"page":{"description":"Page number to list","type":"integer"}},"required":[],"type":"object"})J"},
      {"batch_learn",
       R"J({"properties":{"containerTag":)J" + kTag + R"J(,"container_tag":)J" + kTag +
           R"J(,"prompts":{"description":"Prompts or snippets to import","items":{"type":"string"},"type":"array"})J"
           R"J(,"source":{"description":"Source label for imported prompts","type":"string"}},"required":["source","prompts"],"type":"object"})J"},
      {"enhance_prompt",
       R"J({"properties":{"conversation_history":{"description":"Recent conversation history (5-10 rounds) to help understand user intent and project context. Format: 'User: xxx\\nAssistant: yyy'","type":"string"})J"
       R"J(,"project_root_path":{"description":"Absolute path to the project root directory (optional, defaults to current working directory)","type":"string"})J"
       R"J(,"prompt":{"description":"The original prompt to enhance","type":"string"}},"required":["prompt","conversation_history"],"type":"object"})J"},
      {"ask_project",
       R"J({"properties":{"container_tag":)J" + kTag +
           R"J(,"project_root_path":{"description":"Absolute path to the project root directory. Use forward slashes (/) as separators. Example: /Users/username/projects/myproject or C:/Users/username/projects/myproject","type":"string"})J"
           R"J(,"question":{"description":"Question to answer about the project","type":"string"}},"required":["project_root_path","question"],"type":"object"})J"},
  };
  // Compares full dumps, so the expected strings are written in sorted key order; the doubled
  // backslash expects a literal backslash-n pair in that description, not a newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(find_tool(c.tool)->input_schema().dump(), c.schema);
  }
  // Only the nested item schema and the required list of task are pinned, leaving its other
  // properties free to change.
  auto task = find_tool("task")->input_schema();
  EXPECT_EQ(
      task["properties"]["tasks"]["items"].dump(),
      R"J({"properties":{"content":{"description":"Task content","type":"string"},)J"
      R"J("sort_order":{"description":"Optional sort order","type":"integer"},)J"
      R"J("status":{"description":"Optional task status","enum":["pending","in_progress","done","cancelled"],"type":"string"}},)J"
      R"J("required":["content"],"type":"object"})J");
  EXPECT_EQ(task["required"].dump(), R"J(["action"])J");
}

TEST(ToolAliases, Resolve) {
  struct Case {
    const char* given;
    const char* tool;
  } cases[] = {
      {"codebase-retrieval", "search_context"},
      {"batch-learn", "batch_learn"},
      {"memory-event", "memory_event"},
      {"taste-context", "taste_context"},
      {"taste-profile", "taste_profile"},
      {"search-context", "search-context"},
      {"recall", "recall"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_tool_alias(c.given), c.tool);
  // Alias resolution and lookup are separate steps: an unmapped hyphenated name resolves to itself
  // and then finds no row.
  EXPECT_EQ(find_tool("search-context"), nullptr);
  EXPECT_EQ(catalogue().size(), 15u);
}

// Covers successful decodes first, then a table of failures whose messages must match exactly.
TEST(ArgumentRecords, Decoding) {
  using nlohmann::json;
  {
    // "q" stands for query and the unknown "other" member is ignored without error.
    auto a = RecallArgs::from_json(json::parse(
        R"({"q":"x","containerTag":"c","limit":3,"threshold":0.3,"searchMode":"m","include_profile":true,"other":[]})"));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->query, "x");
    EXPECT_EQ(a->container_tag, "c");
    EXPECT_EQ(a->limit, 3u);
    EXPECT_EQ(a->threshold, 0.3);
    EXPECT_EQ(a->search_mode, "m");
    EXPECT_EQ(a->include_profile, true);
  }
  {
    // An explicit null limit counts as absent, leaving the optional empty rather than failing.
    auto a = MemoryListArgs::from_json(json::parse(R"({"includeContent":false,"limit":null})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->include_content, false);
    EXPECT_FALSE(a->limit);
  }
  {
    // A null argument value, as when arguments are missing, decodes with every field absent.
    auto a = SearchContextArgs::from_json(json());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->query);
    EXPECT_FALSE(a->project_root_path);
  }
  {
    // Nested task items decode through object_list; a negative sort_order is accepted because it
    // is a signed field.
    auto a = TaskArgs::from_json(json::parse(
        R"({"action":"add","sort_order":-3,"tasks":[{"content":"a"},{"content":"b","status":"done","sort_order":2}]})"));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ(a->tasks->size(), 2u);
    EXPECT_EQ((*a->tasks)[1].status, "done");
    EXPECT_EQ((*a->tasks)[1].sort_order, 2);
    EXPECT_EQ(a->sort_order, -3);
  }

  struct Bad {
    const char* name;
    Result<std::string> (*decode)(const json&);
    const char* arguments;
    const char* message;
  };
  // Each wrapper adapts one record's from_json to a common signature so a single table can hold
  // several record types; having no captures lets the lambdas convert to function pointers.
  auto recall = [](const json& j) -> Result<std::string> {
    auto r = RecallArgs::from_json(j);
    if (!r) return fail(r.error());
    return std::string();
  };
  auto memory_list = [](const json& j) -> Result<std::string> {
    auto r = MemoryListArgs::from_json(j);
    if (!r) return fail(r.error());
    return std::string();
  };
  auto search = [](const json& j) -> Result<std::string> {
    auto r = SearchContextArgs::from_json(j);
    if (!r) return fail(r.error());
    return std::string();
  };
  auto task = [](const json& j) -> Result<std::string> {
    auto r = TaskArgs::from_json(j);
    if (!r) return fail(r.error());
    return std::string();
  };
  // Pairs show the distinctions the decoder makes: both names given fails even when one is null;
  // -1 is a value error but 1.5 is a type error; string values are described without their
  // content; nested failures get an indexed prefix such as tasks[1]; one above INT64_MAX is
  // rejected for a signed field.
  Bad bad[] = {
      {"both names", recall, R"({"query":"a","q":"b"})",
       "duplicate field `query` (also given as `q`)"},
      {"both names, one null", recall, R"({"query":null,"q":"b"})",
       "duplicate field `query` (also given as `q`)"},
      {"negative unsigned", memory_list, R"({"limit":-1})",
       "invalid value for `limit`: integer `-1`, expected an unsigned integer"},
      {"fractional unsigned", memory_list, R"({"page":1.5})",
       "invalid type for `page`: floating point `1.5`, expected an unsigned integer"},
      {"text given a number", search, R"({"query":5})",
       "invalid type for `query`: integer `5`, expected a string"},
      {"boolean given text", memory_list, R"({"includeContent":"yes"})",
       "invalid type for `includeContent`: string, expected a boolean"},
      {"threshold given text", recall, R"({"threshold":"0.5"})",
       "invalid type for `threshold`: string, expected a number"},
      {"not an object", search, R"(["a"])", "invalid type: sequence, expected an object"},
      {"bad task item", task, R"({"tasks":[{"content":"a"},{"content":1}]})",
       "tasks[1]: invalid type for `content`: integer `1`, expected a string"},
      {"sort order too large", task, R"({"sort_order":9223372036854775808})",
       "invalid value for `sort_order`: integer `9223372036854775808`, expected a 64-bit signed "
       "integer"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = b.decode(json::parse(b.arguments));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

}  // namespace
}  // namespace korvo::tools
