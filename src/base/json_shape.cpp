/*
 * Checks the shape of parsed JSON records and turns each mismatch into a Result error that names
 * where in the record it occurred. The private member() finds a key and reports a missing field.
 * The public readers build on it and add a type check, naming the member as "path.key" through
 * join_path. Pointer results point into the caller's JSON, so that record must outlive them.
 */
#include "base/json_shape.h"

namespace korvo::json_shape {
namespace {

std::string join_path(std::string_view path, const char* key) {
  // An empty path means the object is the whole record, so the key stands alone: ("", "choices")
  // gives "choices", ("a.b", "c") gives "a.b.c".
  return path.empty() ? std::string(key) : std::string(path) + "." + key;
}

std::string type_error(std::string_view path, const char* expected, const nlohmann::json& found) {
  return "invalid type at `" + std::string(path) + "`: expected " + expected + ", found " +
         found.type_name();
}

Result<const nlohmann::json*> member(const nlohmann::json& obj, const char* key,
                                     std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    // Missing-field errors name the enclosing path, not the joined one: key "role" under path
    // "message" reads "missing field `role` at `message`".
    if (path.empty()) return fail(std::string("missing field `") + key + "`");
    return fail(std::string("missing field `") + key + "` at `" + std::string(path) + "`");
  }
  return &*it;
}

}  // namespace

Result<void> expect_object(const nlohmann::json& value, std::string_view path) {
  if (value.is_object()) return {};
  return fail(type_error(path.empty() ? "." : path, "an object", value));
}

Result<const nlohmann::json*> object_member(const nlohmann::json& obj, const char* key,
                                            std::string_view path) {
  auto m = member(obj, key, path);
  if (!m) return m;
  if (!(*m)->is_object()) return fail(type_error(join_path(path, key), "an object", **m));
  return m;
}

Result<const nlohmann::json*> list_member(const nlohmann::json& obj, const char* key,
                                          std::string_view path) {
  auto m = member(obj, key, path);
  if (!m) return m;
  if (!(*m)->is_array()) return fail(type_error(join_path(path, key), "a list", **m));
  return m;
}

Result<std::string> text_member(const nlohmann::json& obj, const char* key, std::string_view path) {
  auto m = member(obj, key, path);
  // The result types differ (pointer versus string), so the error is rewrapped instead of
  // returning m as the other readers do.
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string()) return fail(type_error(join_path(path, key), "a string", **m));
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> optional_text_member(const nlohmann::json& obj, const char* key,
                                                        std::string_view path) {
  auto it = obj.find(key);
  // Looks the key up directly instead of through member(), so absence is not an error; a null
  // value counts the same as an absent one.
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(type_error(join_path(path, key), "a string", *it));
  return std::optional<std::string>(it->get<std::string>());
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvo::json_shape
