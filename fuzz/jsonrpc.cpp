// The JSON-RPC request decoder and the tool-argument decoders over arbitrary
// message texts, as the server handles one line: decode, answer with the
// request's id, and for tools/call decode the arguments of the named tool
// (or of every tool, so that each decoder sees every shape).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mcp/types.h"
#include "tools/ask_project.h"
#include "tools/batch_learn.h"
#include "tools/enhance_prompt.h"
#include "tools/memory.h"
#include "tools/memory_event.h"
#include "tools/memory_forget.h"
#include "tools/memory_list.h"
#include "tools/memory_profile.h"
#include "tools/plan.h"
#include "tools/recall.h"
#include "tools/search_context.h"
#include "tools/task.h"
#include "tools/task_group.h"
#include "tools/taste_context.h"
#include "tools/taste_profile.h"

namespace {

using namespace korvo::tools;

// Decodes `arguments` for every tool; the results only have to exist.
void decode_for_every_tool(const nlohmann::json& arguments) {
  (void)AskProjectArgs::from_json(arguments);
  (void)BatchLearnArgs::from_json(arguments);
  (void)EnhancePromptArgs::from_json(arguments);
  (void)MemoryArgs::from_json(arguments);
  (void)MemoryEventArgs::from_json(arguments);
  (void)MemoryForgetArgs::from_json(arguments);
  (void)MemoryListArgs::from_json(arguments);
  (void)MemoryProfileArgs::from_json(arguments);
  (void)PlanArgs::from_json(arguments);
  (void)RecallArgs::from_json(arguments);
  (void)SearchContextArgs::from_json(arguments);
  (void)TaskArgs::from_json(arguments);
  (void)TaskGroupArgs::from_json(arguments);
  (void)TasteContextArgs::from_json(arguments);
  (void)TasteProfileArgs::from_json(arguments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::mcp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = JsonRpcRequest::parse(text);
  if (!request) {
    if (!JsonRpcResponse::failure(nullptr, kParseError, request.error().message()).serialize())
      __builtin_trap();
    return 0;
  }
  nlohmann::json id = request->id.value_or(nullptr);
  if (request->params) {
    auto call = CallToolParams::from_json(*request->params);
    if (call) {
      decode_for_every_tool(call->arguments.value_or(nlohmann::json(nullptr)));
    }
    // Any params value, as arguments of any tool.
    decode_for_every_tool(*request->params);
  }
  // The reply echoes the id and may carry the params back as its result.
  auto reply = JsonRpcResponse::success(id, request->params.value_or(nullptr)).serialize();
  if (!reply) __builtin_trap();  // invalid UTF-8 is replaced, never an error
  auto reparsed = nlohmann::json::parse(*reply, nullptr, false);
  if (reparsed.is_discarded()) __builtin_trap();
  return 0;
}
