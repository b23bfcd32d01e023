// The nesting bound over arbitrary text: for every text the JSON parser
// accepts, the bound's count of levels is exactly the parsed value's depth.
// The parser stops at a NUL byte as at the end of input; the bound reads on,
// so past a NUL it may only count more levels, never fewer.
#include "base/json_depth.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Levels of arrays and objects in `value`, without recursion.
size_t depth_of(const nlohmann::json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> stack = {{&value, 0}};
  while (!stack.empty()) {
    auto [v, level] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *v) stack.push_back({&child, level + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::json_depth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parsing and destroying are iterative in nlohmann::json, so even a deep
  // value is safe to build here as long as nothing copies or writes it.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto bounded = parse_or_discarded(text);
  if (value.is_discarded()) {
    if (!bounded.is_discarded()) __builtin_trap();
    return 0;
  }
  size_t depth = depth_of(value);
  std::string_view parsed = text.substr(0, text.find('\0'));
  if (find_overflow(parsed, depth)) __builtin_trap();
  if (depth > 0 && !find_overflow(parsed, depth - 1)) __builtin_trap();
  if (depth > 0 && !find_overflow(text, depth - 1)) __builtin_trap();
  if (bounded.is_discarded() != find_overflow(text).has_value()) __builtin_trap();
  if (depth > kMaxDepth && !bounded.is_discarded()) __builtin_trap();
  return 0;
}
