/*
 * Turns the ask_project tool's JSON arguments into AskProjectArgs and describes the tool to
 * clients. from_json reads three text fields through one FieldReader and returns its error if one
 * was recorded, otherwise the filled arguments. get_input_schema declares the same three names and
 * marks project_root_path and question as required.
 */
#include "tools/ask_project.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<AskProjectArgs> AskProjectArgs::from_json(const nlohmann::json& arguments) {
  AskProjectArgs args;
  FieldReader r(arguments);
  r.text(args.project_root_path, "project_root_path");
  r.text(args.question, "question");
  r.text(args.container_tag, "container_tag");
  // The error is checked once, after every field has been read, instead of after each read.
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view AskProjectToolDef::description() {
  return "Ask a question about the project and get a concise synthesized answer based on codebase "
         "retrieval + project memory. For raw code snippets use search_context instead.";
}

nlohmann::json AskProjectToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["project_root_path"] =
      nlohmann::json{{"type", "string"}, {"description", kProjectRootDescription}};
  properties["question"] =
      nlohmann::json{{"type", "string"}, {"description", "Question to answer about the project"}};
  properties["container_tag"] =
      nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  // container_tag is left out of the required list, so callers may omit it.
  return object_schema(std::move(properties), {"project_root_path", "question"});
}

}  // namespace korvo::tools
