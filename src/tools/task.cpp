/*
 * Decodes the task tool's arguments, including the nested tasks list, and builds its description
 * and input schema. TaskArgs::from_json hands each element of tasks to TaskInput::from_json, and
 * task_item_schema describes that same element shape. The top-level schema requires only action.
 * The per-action requirements (group_id and tasks for add, task_id for update and delete) are
 * checked when the tool runs.
 */
#include "tools/task.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

namespace {

// Schema of one element of tasks: content is required, status is limited to the same four states
// as the top-level status, and sort_order is an integer.
nlohmann::json task_item_schema() {
  nlohmann::json properties = {
      {"content", {{"type", "string"}, {"description", "Task content"}}},
      {"status",
       {{"type", "string"},
        {"enum", nlohmann::json::array({"pending", "in_progress", "done", "cancelled"})},
        {"description", "Optional task status"}}},
      {"sort_order", {{"type", "integer"}, {"description", "Optional sort order"}}},
  };
  return object_schema(std::move(properties), {"content"});
}

}  // namespace

// Reads content, status and sort_order under one name each. The status value is not checked
// against the schema's enum here.
Result<TaskInput> TaskInput::from_json(const nlohmann::json& item) {
  TaskInput input;
  FieldReader r(item);
  r.text(input.content, "content");
  r.text(input.status, "status");
  // Read as signed, so negative sort orders decode successfully.
  r.signed_integer(input.sort_order, "sort_order");
  if (r.error()) return fail(*r.error());
  return input;
}

Result<TaskArgs> TaskArgs::from_json(const nlohmann::json& arguments) {
  TaskArgs args;
  FieldReader r(arguments);
  r.text(args.action, "action");
  r.text(args.group_id, "group_id");
  // Each element of the tasks array is decoded by TaskInput::from_json, the item decoder passed in
  // here.
  r.object_list(args.tasks, "tasks", TaskInput::from_json);
  r.text(args.task_id, "task_id");
  r.text(args.content, "content");
  r.text(args.status, "status");
  r.signed_integer(args.sort_order, "sort_order");
  r.text(args.status_filter, "status_filter");
  if (r.error()) return fail(*r.error());
  return args;
}

// The action names and status values listed here must match the ones the schema below and the
// execution accept.
std::string_view TaskToolDef::description() {
  return "Manage tasks in a server-side task group (persistent cross-session todo list). Actions: "
         "add (batch supported; use it to save a confirmed plan draft), update (change "
         "content/status: pending|in_progress|done|cancelled), list, delete.";
}

nlohmann::json TaskToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["action"] =
      nlohmann::json{{"type", "string"},
                     {"description", "Action to perform: add, update, list, or delete"},
                     {"enum", nlohmann::json::array({"add", "update", "list", "delete"})}};
  properties["group_id"] = nlohmann::json{
      {"type", "string"}, {"description", "Task group id (required for add, optional for list)"}};
  properties["tasks"] = nlohmann::json{{"type", "array"},
                                       {"description", "Tasks to add (batch supported)"},
                                       {"items", task_item_schema()}};
  properties["task_id"] =
      nlohmann::json{{"type", "string"}, {"description", "Task id (required for update/delete)"}};
  properties["content"] =
      nlohmann::json{{"type", "string"}, {"description", "Updated task content"}};
  properties["status"] = nlohmann::json{
      {"type", "string"},
      {"description", "Updated task status"},
      {"enum", nlohmann::json::array({"pending", "in_progress", "done", "cancelled"})}};
  properties["sort_order"] =
      nlohmann::json{{"type", "integer"}, {"description", "Updated sort order"}};
  properties["status_filter"] =
      nlohmann::json{{"type", "string"}, {"description", "Optional status filter for list"}};
  // Only action is required. The other fields matter only for some actions and are checked during
  // execution.
  return object_schema(std::move(properties), {"action"});
}

}  // namespace korvo::tools
