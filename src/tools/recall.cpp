/*
 * Decodes the recall tool's arguments and builds its description and input schema. Every field
 * that has two spellings is read by FieldReader under both names, and the schema gives each
 * spelling an identical entry, so a client may use either name.
 */
#include "tools/recall.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

// All six fields are read first, and the reader's error is checked only once at the end, so any
// decoding problem turns the whole call into a failed Result.
Result<RecallArgs> RecallArgs::from_json(const nlohmann::json& arguments) {
  RecallArgs args;
  FieldReader r(arguments);
  r.text(args.query, "query", "q");
  r.text(args.container_tag, "container_tag", "containerTag");
  r.unsigned_integer(args.limit, "limit");
  r.number(args.threshold, "threshold");
  r.text(args.search_mode, "search_mode", "searchMode");
  r.boolean(args.include_profile, "include_profile");
  if (r.error()) return fail(*r.error());
  return args;
}

std::string_view RecallToolDef::description() {
  return "Search Supermemory and optionally include the learned Taste profile.";
}

nlohmann::json RecallToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  // Both spellings share one description; only "query" goes into the required list at the end.
  for (const char* name : {"query", "q"})
    properties[name] = nlohmann::json{{"type", "string"}, {"description", "Search query"}};
  for (const char* name : {"container_tag", "containerTag"})
    properties[name] =
        nlohmann::json{{"type", "string"}, {"description", kContainerTagDescription}};
  properties["limit"] =
      nlohmann::json{{"type", "integer"}, {"description", "Maximum result count"}};
  properties["threshold"] = nlohmann::json{
      {"type", "number"},
      {"description",
       "Optional relevance threshold; server default is 0.5, use 0.2-0.4 to broaden recall"}};
  for (const char* name : {"search_mode", "searchMode"})
    properties[name] = nlohmann::json{{"type", "string"}, {"description", "Optional search mode"}};
  properties["include_profile"] =
      nlohmann::json{{"type", "boolean"}, {"description", "Append Taste profile to results"}};
  // The schema requires query alone, but decoding does not enforce that: a missing query is
  // rejected when the tool runs.
  return object_schema(std::move(properties), {"query"});
}

}  // namespace korvo::tools
