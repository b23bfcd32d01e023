/*
 * Decodes the memory_profile tool's arguments and builds its definition: an optional container tag
 * under two spellings, an optional search query q, and a threshold read by r.number into a double.
 * Nothing is required, and a blank q is kept here; execute drops it.
 */
#include "tools/memory_profile.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<MemoryProfileArgs> MemoryProfileArgs::from_json(const nlohmann::json& arguments) {
  MemoryProfileArgs args;
  FieldReader r(arguments);
  r.text(args.container_tag, "container_tag", "containerTag");
  r.text(args.q, "q");
  r.number(args.threshold, "threshold");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view MemoryProfileToolDef::description() {
  return "Export the Supermemory learned profile as JSON.";
}

nlohmann::json MemoryProfileToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["q"] = nlohmann::json{
      {"type", "string"}, {"description", "Optional search query to include search results"}};
  // The threshold is passed on even when q is absent.
  properties["threshold"] =
      nlohmann::json{{"type", "number"}, {"description", "Optional search threshold"}};
  return object_schema(std::move(properties), {});
}

}  // namespace korvo::tools
