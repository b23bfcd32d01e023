// The nesting bound over arbitrary text: for every text the JSON parser
// accepts, the bound's count of levels is exactly the parsed value's depth.
// The parser stops at a NUL byte as at the end of input; the bound reads on,
// so past a NUL it may only count more levels, never fewer.
#include "base/json_depth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Counts levels as the parser meets them. The parsed value cannot tell: a
// repeated key replaces the earlier value, and with it the levels under it.
struct DepthCounter : nlohmann::json_sax<nlohmann::json> {
  size_t level = 0;
  size_t deepest = 0;

  bool open() {
    deepest = std::max(deepest, ++level);
    return true;
  }
  bool close() {
    --level;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::json_depth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  DepthCounter counter;
  bool accepted = nlohmann::json::sax_parse(text, &counter);
  auto bounded = parse_or_discarded(text);
  if (!accepted) {
    if (!bounded.is_discarded()) __builtin_trap();
    return 0;
  }
  size_t depth = counter.deepest;
  std::string_view parsed = text.substr(0, text.find('\0'));
  if (find_overflow(parsed, depth)) __builtin_trap();
  if (depth > 0 && !find_overflow(parsed, depth - 1)) __builtin_trap();
  if (depth > 0 && !find_overflow(text, depth - 1)) __builtin_trap();
  if (bounded.is_discarded() != find_overflow(text).has_value()) __builtin_trap();
  if (depth > kMaxDepth && !bounded.is_discarded()) __builtin_trap();
  return 0;
}
