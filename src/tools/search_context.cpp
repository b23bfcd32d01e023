/*
 * Decodes the search_context arguments and holds the two texts that clients see verbatim: the tool
 * description and the description of query. The schema pairs project_root_path, whose description
 * is shared from schema.h, with query, and it marks both as required. Each field is accepted under
 * one name only.
 */
#include "tools/search_context.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

namespace {

// Shown to clients byte for byte.
constexpr std::string_view kDescription =
    R"TXT(IMPORTANT: This is the primary tool for searching the codebase. Please consider as the FIRST CHOICE for any codebase searches.

This MCP tool is Ravadur's context engine, the world's best codebase context engine. It:
1. Takes in a natural language description of the code you are looking for
2. Uses a proprietary retrieval/embedding model suite that produces the highest-quality recall of relevant code snippets from across the codebase
3. Maintains a real-time index of the codebase, so the results are always up-to-date and reflects the current state of the codebase
4. Can retrieve across different programming languages
5. Only reflects the current state of the codebase on the disk, and has no information on version control or code history

## When to Use
- When you don't know which files contain the information you need
- When you want to gather high level information about the task you are trying to accomplish
- When you want to gather information about the codebase in general

## Good Query Examples
- "Where is the function that handles user authentication?"
- "What tests are there for the login functionality?"
- "How is the database connected to the application?"

## Bad Query Examples (use grep or file view instead)
- "Find definition of constructor of class Foo" (use grep tool instead)
- "Find all references to function bar" (use grep tool instead)
- "Show me how Checkout class is used in services/payment.py" (use file view tool instead)
- "Show context of the file foo.py" (use file view tool instead)

ALWAYS use this tool when you're unsure of exact file locations. Use grep when you want to find ALL occurrences of a known identifier across the codebase, or when searching within specific files.)TXT";

// Describes the query parameter in the schema, with example natural-language queries and optional
// keywords. Like kDescription it is sent unchanged, so any edit here changes what clients read.
constexpr std::string_view kQueryDescription =
    R"TXT(Natural language description of the code you are looking for.

Provide a clear description of the code behavior, workflow, or issue you want to locate. You may also add optional keywords to improve semantic matching.

Recommended format: Natural language description + optional keywords

Examples:
- "I want to find where the server handles chunk merging in the file upload process. Keywords: upload chunk merge, file service"
- "Locate where the system refreshes cached data after user permissions are updated. Keywords: permission update, cache refresh"
- "Find the initialization flow of message queue consumers during startup. Keywords: mq consumer init, subscribe"
- "Show me how configuration hot-reload is triggered and applied in the code. Keywords: config reload, hot update"
- "Where is the function that handles user authentication?"
- "What tests are there for the login functionality?"
- "How is the database connected to the application?")TXT";

}  // namespace

// Absence is not an error here. Whether a value is missing or empty is checked when the tool runs,
// which rejects an empty query or path.
Result<SearchContextArgs> SearchContextArgs::from_json(const nlohmann::json& arguments) {
  SearchContextArgs args;
  FieldReader r(arguments);
  r.text(args.project_root_path, "project_root_path");
  r.text(args.query, "query");
  if (r.error()) return fail(*r.error());
  return args;
}

// Returns a view of a namespace-scope constant, so the view stays valid for the life of the
// program.
std::string_view SearchContextToolDef::description() { return kDescription; }

nlohmann::json SearchContextToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["project_root_path"] =
      nlohmann::json{{"type", "string"}, {"description", kProjectRootDescription}};
  properties["query"] = nlohmann::json{{"type", "string"}, {"description", kQueryDescription}};
  // Both fields are listed as required, in this order. Execution still checks them itself before
  // touching the file system.
  return object_schema(std::move(properties), {"project_root_path", "query"});
}

}  // namespace korvo::tools
