/*
 * Decodes the task_group tool's arguments and builds its description and input schema. Each field
 * is read under one name only, and blob_names is decoded as a list of strings.
 */
#include "tools/task_group.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

// Absent fields stay empty. Which fields an action needs is decided when the tool runs, since the
// schema requires only action.
Result<TaskGroupArgs> TaskGroupArgs::from_json(const nlohmann::json& arguments) {
  TaskGroupArgs args;
  FieldReader r(arguments);
  r.text(args.action, "action");
  r.text(args.name, "name");
  r.text(args.group_id, "group_id");
  r.text_list(args.blob_names, "blob_names");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view TaskGroupToolDef::description() {
  return "Manage server-side task groups (projects/plans). A task group binds a persistent todo "
         "list to a project. Actions: create, list, delete.";
}

nlohmann::json TaskGroupToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["action"] =
      nlohmann::json{{"type", "string"},
                     {"description", "Action to perform: create, list, or delete"},
                     {"enum", nlohmann::json::array({"create", "list", "delete"})}};
  properties["name"] =
      nlohmann::json{{"type", "string"}, {"description", "Task group name (required for create)"}};
  properties["group_id"] =
      nlohmann::json{{"type", "string"}, {"description", "Task group id (required for delete)"}};
  // Used only by create. The string item type matches the list of strings read by text_list during
  // decoding.
  properties["blob_names"] =
      nlohmann::json{{"type", "array"},
                     {"description", "Optional blob scope to bind when creating the task group"},
                     {"items", {{"type", "string"}}}};
  return object_schema(std::move(properties), {"action"});
}

}  // namespace korvo::tools
