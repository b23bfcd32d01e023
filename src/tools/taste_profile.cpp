/*
 * Decodes the taste_profile tool's arguments (container tag under either spelling, and format) and
 * describes its input schema. Decoding accepts any format string; only the schema limits it to
 * markdown or json, and an absent format is taken as markdown by the execute step.
 */
#include "tools/taste_profile.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<TasteProfileArgs> TasteProfileArgs::from_json(const nlohmann::json& arguments) {
  TasteProfileArgs args;
  FieldReader r(arguments);
  r.text(args.container_tag, "container_tag", "containerTag");
  r.text(args.format, "format");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view TasteProfileToolDef::description() {
  return "Export the learned Taste profile as Markdown or JSON.";
}

nlohmann::json TasteProfileToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["format"] = nlohmann::json{{"type", "string"},
                                        {"description", "Profile format"},
                                        {"enum", nlohmann::json::array({"markdown", "json"})}};
  return object_schema(std::move(properties), {});
}

}  // namespace korvo::tools
