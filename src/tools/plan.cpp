/*
 * Decodes the plan tool's arguments and builds its definition. Unlike in the memory tools,
 * container_tag is read only under its snake_case name. The schema requires project_root_path and
 * requirement, but from_json lets both be absent. execute checks the requirement and
 * index_project_for_agent checks the path, and each refuses blank text too.
 */
#include "tools/plan.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<PlanArgs> PlanArgs::from_json(const nlohmann::json& arguments) {
  PlanArgs args;
  FieldReader r(arguments);
  r.text(args.project_root_path, "project_root_path");
  r.text(args.requirement, "requirement");
  r.text(args.container_tag, "container_tag");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view PlanToolDef::description() {
  return "Generate a draft todo list for a requirement using codebase retrieval + project memory. "
         "Returns a DRAFT ONLY — review it with the user, then save confirmed items via the task "
         "tool (action=add).";
}

nlohmann::json PlanToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["project_root_path"] =
      nlohmann::json{{"type", "string"}, {"description", kProjectRootDescription}};
  properties["requirement"] = nlohmann::json{
      {"type", "string"}, {"description", "Requirement to turn into a draft todo list"}};
  properties["container_tag"] =
      nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  return object_schema(std::move(properties), {"project_root_path", "requirement"});
}

}  // namespace korvo::tools
