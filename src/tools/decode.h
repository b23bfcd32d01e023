// Decoding of tool arguments (the "arguments" member of tools/call) into the
// argument records. Every field is optional; a field may have a second
// accepted name, and giving both names is an error (duplicate field). Members
// a record does not know are ignored; null counts as absent.
// Pure functions over nlohmann::json, safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::tools {

// Reads fields of one JSON object; the first failure is kept and every later
// read becomes a no-op. Usage:
//   FieldReader r(arguments);
//   r.text(args.query, "query", "q");
//   if (auto e = r.error()) return fail(*e);
class FieldReader {
 public:
  // `object` may be null (every field absent); anything else but an object
  // fails with "invalid type: ..., expected an object".
  explicit FieldReader(const nlohmann::json& object);

  void text(std::optional<std::string>& out, std::string_view name, std::string_view alias = {});
  void unsigned_integer(std::optional<uint64_t>& out, std::string_view name,
                        std::string_view alias = {});
  void signed_integer(std::optional<int64_t>& out, std::string_view name,
                      std::string_view alias = {});
  void number(std::optional<double>& out, std::string_view name, std::string_view alias = {});
  void boolean(std::optional<bool>& out, std::string_view name, std::string_view alias = {});
  // Any JSON value except null.
  void any(std::optional<nlohmann::json>& out, std::string_view name, std::string_view alias = {});
  void text_list(std::optional<std::vector<std::string>>& out, std::string_view name,
                 std::string_view alias = {});
  // A list of objects, each decoded by `decode_item`.
  template <typename T, typename F>
  void object_list(std::optional<std::vector<T>>& out, std::string_view name, F decode_item);

  const std::optional<Error>& error() const { return error_; }

 private:
  // The value of the field (or nullptr when absent or null); records a
  // duplicate-field error when both names are present.
  const nlohmann::json* find(std::string_view name, std::string_view alias,
                             std::string_view* used_name);
  void type_error(std::string_view name, const nlohmann::json& value, std::string_view expected);

  const nlohmann::json* object_ = nullptr;
  std::optional<Error> error_;
};

// "string \"abc\"", "integer `5`", "object", ... for error texts.
std::string describe_json(const nlohmann::json& value);

template <typename T, typename F>
void FieldReader::object_list(std::optional<std::vector<T>>& out, std::string_view name,
                              F decode_item) {
  std::string_view used;
  const nlohmann::json* v = find(name, {}, &used);
  if (!v) return;
  if (!v->is_array()) return type_error(used, *v, "a sequence");
  std::vector<T> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    Result<T> item = decode_item((*v)[i]);
    if (!item) {
      error_ = Error(std::string(used) + "[" + std::to_string(i) + "]: " + item.error().message());
      return;
    }
    items.push_back(std::move(*item));
  }
  out = std::move(items);
}

}  // namespace korvo::tools
