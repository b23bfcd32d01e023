/*
 * Decodes the memory tool's arguments and builds its definition. from_json reads content, the
 * container tag, metadata and the task type, taking the tag and task type under either a
 * snake_case or a camelCase name. It checks the reader's error once, after all reads. The schema
 * requires only content.
 */
#include "tools/memory.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<MemoryArgs> MemoryArgs::from_json(const nlohmann::json& arguments) {
  MemoryArgs args;
  FieldReader r(arguments);
  r.text(args.content, "content");
  r.text(args.container_tag, "container_tag", "containerTag");
  r.any(args.metadata, "metadata");
  r.text(args.task_type, "task_type", "taskType");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view MemoryToolDef::description() {
  return "Save durable project or user memory to Supermemory.";
}

nlohmann::json MemoryToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["content"] =
      nlohmann::json{{"type", "string"}, {"description", "Memory content to save"}};
  // Both spellings are listed because from_json accepts either; giving both fails as a duplicate
  // field.
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["metadata"] =
      nlohmann::json{{"type", "object"}, {"description", "Optional JSON metadata"}};
  for (const char* name : {"task_type", "taskType"})
    properties[name] = nlohmann::json{{"type", "string"}, {"description", "Optional task type"}};
  return object_schema(std::move(properties), {"content"});
}

}  // namespace korvo::tools
