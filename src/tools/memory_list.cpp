/*
 * Decodes the memory_list tool's arguments and builds its definition. The tag and include_content
 * each accept two spellings, while limit and page are read as unsigned integers. Nothing is
 * required. The defaults the schema advertises, a limit of 20 and include_content true, are not
 * applied when decoding; they come from value_or in execute, so decoded args leave them absent.
 */
#include "tools/memory_list.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<MemoryListArgs> MemoryListArgs::from_json(const nlohmann::json& arguments) {
  MemoryListArgs args;
  FieldReader r(arguments);
  r.text(args.container_tag, "container_tag", "containerTag");
  r.unsigned_integer(args.limit, "limit");
  r.unsigned_integer(args.page, "page");
  r.boolean(args.include_content, "include_content", "includeContent");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view MemoryListToolDef::description() {
  return "List Supermemory memories in a container.";
}

nlohmann::json MemoryListToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  // Keep this default of 20 equal to the fallback in execute.
  properties["limit"] = nlohmann::json{{"type", "integer"},
                                       {"description", "Maximum memories to list, defaults to 20"},
                                       {"default", 20}};
  properties["page"] = nlohmann::json{{"type", "integer"}, {"description", "Page number to list"}};
  for (const char* name : {"include_content", "includeContent"})
    properties[name] = nlohmann::json{{"type", "boolean"},
                                      {"description", "Include memory content, defaults to true"},
                                      {"default", true}};
  return object_schema(std::move(properties), {});
}

}  // namespace korvo::tools
