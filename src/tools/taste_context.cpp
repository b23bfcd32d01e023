/*
 * Decodes the taste_context tool's JSON arguments into TasteContextArgs and describes the matching
 * input schema. from_json hands every field to one FieldReader and, if the reader recorded an
 * error, returns that failure instead of the arguments; otherwise every field stays optional. The
 * container tag is read under both container_tag and containerTag, and the schema lists both
 * spellings with the same description.
 */
#include "tools/taste_context.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<TasteContextArgs> TasteContextArgs::from_json(const nlohmann::json& arguments) {
  TasteContextArgs args;
  FieldReader r(arguments);
  r.text(args.query, "query");
  r.text(args.category, "category");
  r.text(args.container_tag, "container_tag", "containerTag");
  r.unsigned_integer(args.limit, "limit");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view TasteContextToolDef::description() {
  return "Retrieve Taste preferences relevant to the current query or category.";
}

nlohmann::json TasteContextToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["query"] = nlohmann::json{
      {"type", "string"}, {"description", "Optional query for future contextual filtering"}};
  properties["category"] = nlohmann::json{
      {"type", "string"}, {"description", "Optional Taste category for future filtering"}};
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["limit"] =
      nlohmann::json{{"type", "integer"}, {"description", "Optional future context result limit"}};
  return object_schema(std::move(properties), {});
}

}  // namespace korvo::tools
