// Reading the JSON records other services answer with, and writing the ones
// sent to them. A reader fails with a text naming the member path ("missing
// field `content`", "invalid type at `choices[0].message`: expected an
// object, found null"); absent or null optional members give nullopt.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::json_shape {

// Fails unless `value` is an object; `path` names it ("" is the whole record).
Result<void> expect_object(const nlohmann::json& value, std::string_view path);
// The member `key` of the object at `path`, which must be an object / a list.
Result<const nlohmann::json*> object_member(const nlohmann::json& obj, const char* key,
                                            std::string_view path);
Result<const nlohmann::json*> list_member(const nlohmann::json& obj, const char* key,
                                          std::string_view path);
// The member `key`, which must be a string (or, for the optional form, absent
// or null).
Result<std::string> text_member(const nlohmann::json& obj, const char* key, std::string_view path);
Result<std::optional<std::string>> optional_text_member(const nlohmann::json& obj, const char* key,
                                                        std::string_view path);

// Compact JSON text in the value's own key order; invalid UTF-8 in strings is
// replaced, never thrown on.
std::string dump(const nlohmann::ordered_json& value);

}  // namespace korvo::json_shape
