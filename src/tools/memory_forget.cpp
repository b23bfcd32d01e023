/*
 * Decodes the memory_forget tool's arguments and builds its definition. id, content and the
 * container tag are all optional text, and the schema's required list is empty. The rule that id
 * or content must be given is checked only in execute.
 */
#include "tools/memory_forget.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<MemoryForgetArgs> MemoryForgetArgs::from_json(const nlohmann::json& arguments) {
  MemoryForgetArgs args;
  FieldReader r(arguments);
  r.text(args.id, "id");
  r.text(args.content, "content");
  r.text(args.container_tag, "container_tag", "containerTag");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view MemoryForgetToolDef::description() {
  return "Forget a Supermemory memory fact by id or exact content. Use the fact id from recall "
         "results (not the document id returned when saving); alternatively pass the exact memory "
         "content.";
}

nlohmann::json MemoryForgetToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["id"] = nlohmann::json{
      {"type", "string"}, {"description", "Memory fact id to forget (from recall search results)"}};
  properties["content"] = nlohmann::json{
      {"type", "string"}, {"description", "Exact memory fact content to match and forget"}};
  // The tag takes both spellings, as in the other memory tools.
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  return object_schema(std::move(properties), {});
}

}  // namespace korvo::tools
