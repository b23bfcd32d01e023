// The batch-learning file reader over arbitrary text, in both its forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/batch_learn_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::memory;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto batch = parse_batch_learn_text(text, "default-tag");
  if (batch) {
    if (batch->prompts.empty() && batch->container_tag.empty()) __builtin_trap();
  } else if (batch.error().message().empty()) {
    __builtin_trap();
  }
  auto prompts = parse_jsonl_prompts(text);
  if (prompts && prompts->empty()) __builtin_trap();  // "no prompt left" is an error
  return 0;
}
