// A bound on how deeply JSON from outside the process may nest. Copying,
// comparing and writing an nlohmann::json value recurse once per level, so a
// body of a few hundred kilobytes nested tens of thousands of levels deep
// would overflow the stack of whichever thread touched it. Every reader of
// such text checks it here first. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::json_depth {

// Deepest nesting of arrays and objects accepted: far above anything a
// client or service sends, far below what the stack of any thread can hold.
inline constexpr size_t kMaxDepth = 256;

// The byte offset of the '[' or '{' that opens level `max_depth` + 1 (the
// top-level value is level 1), or nullopt when the text nests no deeper.
// Brackets inside strings do not count. Any text may be given: for text
// that is not JSON the answer only bounds what a parser could build from it.
std::optional<size_t> find_overflow(std::string_view text, size_t max_depth = kMaxDepth);

// "JSON nested deeper than 256 levels".
std::string overflow_message(size_t max_depth = kMaxDepth);

// As Json::parse(text): throws nlohmann::json::parse_error (id 101) for bad
// JSON and for text nested deeper than `max_depth`.
template <typename Json = nlohmann::json>
Json parse(std::string_view text, size_t max_depth = kMaxDepth) {
  if (auto at = find_overflow(text, max_depth)) {
    throw nlohmann::json::parse_error::create(101, *at + 1, overflow_message(max_depth),
                                              static_cast<const Json*>(nullptr));
  }
  return Json::parse(text);
}

// As Json::parse(text, nullptr, false): a discarded value for bad JSON and
// for text nested deeper than `max_depth`.
template <typename Json = nlohmann::json>
Json parse_or_discarded(std::string_view text, size_t max_depth = kMaxDepth) {
  if (find_overflow(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace korvo::json_depth
