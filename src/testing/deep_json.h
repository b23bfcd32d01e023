// JSON texts nested far deeper than any reader should follow, for the tests
// that check every reader refuses them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace korvo {

// Arrays and objects taking turns, `depth` levels in all, around a 0 (the
// shape of nested metadata).
inline std::string deep_objects(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += i % 2 ? R"({"k":)" : "[";
    close += i % 2 ? "}" : "]";
  }
  std::reverse(close.begin(), close.end());
  return open + "0" + close;
}

// A JSON array `depth` levels deep: 66,000 levels is 132 KB of text.
inline std::string deep_array(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace korvo
