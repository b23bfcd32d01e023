/*
 * Decodes the enhance_prompt tool's call arguments and supplies its definition: a fixed
 * description shown to clients and a JSON input schema. from_json reads three optional text fields
 * with a FieldReader and checks its error only after all three reads. get_input_schema builds a
 * fresh properties object and passes it to object_schema with prompt and conversation_history
 * marked as required. from_json does not enforce that list, so execute has to check the prompt
 * itself.
 */
#include "tools/enhance_prompt.h"

#include "tools/decode.h"
#include "tools/schema.h"

namespace korvo::tools {

namespace {

// Shown to clients byte for byte.
constexpr std::string_view kDescription =
    R"TXT(Enhances user requirements by combining codebase context and conversation history to generate clearer, more specific, and actionable prompts.

IMPORTANT: Use this tool ONLY when:
(1) User message contains explicit markers: -enhance, -enhancer, -Enhance, -Enhancer (case-insensitive, can appear anywhere in message).
    Examples: "新加一个登录页面-Enhancer", "Add login feature -enhance"
(2) User explicitly asks to "enhance my prompt" or "use enhance_prompt tool".

DO NOT use for general optimization requests like "optimize this code" or "improve this function" - those are code optimization requests, not prompt enhancement.

Features:
- Automatic language detection (Chinese input → Chinese output, English input → English output)
- Uses codebase context from indexed files
- Considers conversation history for better context understanding

Supports English and Chinese.)TXT";

}  // namespace

Result<EnhancePromptArgs> EnhancePromptArgs::from_json(const nlohmann::json& arguments) {
  EnhancePromptArgs args;
  FieldReader r(arguments);
  r.text(args.project_root_path, "project_root_path");
  r.text(args.prompt, "prompt");
  r.text(args.conversation_history, "conversation_history");
  // On any reader error the partly filled args are dropped and only the failure is returned.
  if (r.error()) return fail(*r.error());
  return args;
}

// The view points at a static literal, so it stays valid for the whole run.
std::string_view EnhancePromptToolDef::description() { return kDescription; }

nlohmann::json EnhancePromptToolDef::get_input_schema() {
  nlohmann::json properties = nlohmann::json::object();
  properties["project_root_path"] =
      nlohmann::json{{"type", "string"},
                     {"description",
                      "Absolute path to the project root directory (optional, defaults to current "
                      "working directory)"}};
  properties["prompt"] =
      nlohmann::json{{"type", "string"}, {"description", "The original prompt to enhance"}};
  properties["conversation_history"] =
      nlohmann::json{{"type", "string"},
                     {"description",
                      "Recent conversation history (5-10 rounds) to help understand user intent "
                      "and project context. Format: 'User: xxx\\nAssistant: yyy'"}};
  // project_root_path stays optional, and execute leaves its project root empty when it is absent.
  return object_schema(std::move(properties), {"prompt", "conversation_history"});
}

}  // namespace korvo::tools
