/*
 * Turns the batch_learn tool's JSON arguments into BatchLearnArgs and describes the tool to
 * clients. from_json reads source, container_tag and the prompts list through one FieldReader,
 * then returns its error or the filled arguments. The container tag is read under both spellings,
 * container_tag and containerTag.
 */
#include "tools/batch_learn.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<BatchLearnArgs> BatchLearnArgs::from_json(const nlohmann::json& arguments) {
  BatchLearnArgs args;
  FieldReader r(arguments);
  r.text(args.source, "source");
  r.text(args.container_tag, "container_tag", "containerTag");
  r.text_list(args.prompts, "prompts");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view BatchLearnToolDef::description() {
  return "Import prompts or session snippets for batch Taste learning.";
}

nlohmann::json BatchLearnToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["source"] =
      nlohmann::json{{"type", "string"}, {"description", "Source label for imported prompts"}};
  // Both spellings are declared with the same description, so a caller using either name matches
  // the schema.
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["prompts"] = nlohmann::json{{"type", "array"},
                                         {"description", "Prompts or snippets to import"},
                                         {"items", {{"type", "string"}}}};
  // Only source and prompts are required; neither container tag spelling is.
  return object_schema(std::move(properties), {"source", "prompts"});
}

}  // namespace korvo::tools
