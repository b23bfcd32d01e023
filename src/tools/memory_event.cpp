/*
 * Decodes the memory_event tool's arguments and builds its definition. Five fields are read, with
 * a camelCase alias only for the container tag. The schema limits type to eight event names and
 * requires type and content, but from_json checks neither. Any type string therefore decodes, and
 * a missing type or content is left for execute to refuse.
 */
#include "tools/memory_event.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

Result<MemoryEventArgs> MemoryEventArgs::from_json(const nlohmann::json& arguments) {
  MemoryEventArgs args;
  FieldReader r(arguments);
  r.text(args.type, "type");
  r.text(args.content, "content");
  r.text(args.container_tag, "container_tag", "containerTag");
  r.text(args.source, "source");
  r.any(args.metadata, "metadata");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view MemoryEventToolDef::description() {
  return "Record an event for Taste-aware memory learning.";
}

nlohmann::json MemoryEventToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  // The description text and the enum list the same eight names; change them together.
  properties["type"] = nlohmann::json{
      {"type", "string"},
      {"description",
       "Event type; only prompt_submitted, assistant_response_accepted, "
       "assistant_response_rejected, user_edited_code, user_reverted_change, review_comment_added, "
       "preference_corrected, or session_imported are accepted"},
      {"enum", nlohmann::json::array({"prompt_submitted", "assistant_response_accepted",
                                      "assistant_response_rejected", "user_edited_code",
                                      "user_reverted_change", "review_comment_added",
                                      "preference_corrected", "session_imported"})}};
  properties["content"] = nlohmann::json{{"type", "string"}, {"description", "Event content"}};
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  // The mcp/client default is applied in execute through value_or, not by decoding.
  properties["source"] =
      nlohmann::json{{"type", "string"}, {"description", "Event source, defaults to mcp/client"}};
  properties["metadata"] =
      nlohmann::json{{"type", "object"}, {"description", "Optional JSON metadata"}};
  return object_schema(std::move(properties), {"type", "content"});
}

}  // namespace korvo::tools
