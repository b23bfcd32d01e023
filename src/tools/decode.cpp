/*
 * Turns one JSON object into optional typed fields, keeping the first error and describing
 * offending values for messages. FieldReader holds a pointer to the object, or none for null
 * input, plus at most one error; every typed reader goes through find, which handles alias and
 * duplicate checks and treats null as absent, then checks the JSON type and writes the output only
 * on success. Once an error is stored, find returns nothing, so later reads leave their outputs
 * untouched and the record's decoder can read every field before checking error once.
 */
#include "tools/decode.h"

namespace korvo::tools {

// Integers and floats include their dumped value, as in "integer `-1`" or "floating point `1.5`";
// strings, arrays and objects are named only by kind, so the text of a string never appears in a
// message.
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Null leaves object_ empty with no error, so every later field reads as absent; an array gives
// "invalid type: sequence, expected an object". The object must outlive the reader, since only its
// address is kept.
FieldReader::FieldReader(const nlohmann::json& object) {
  if (object.is_null()) return;
  if (!object.is_object()) {
    error_ = Error("invalid type: " + describe_json(object) + ", expected an object");
    return;
  }
  object_ = &object;
}

// Both names are looked up before nullness is checked, so {"query":null,"q":"b"} is still a
// duplicate. An empty alias skips the second lookup. used_name is written only when a value is
// returned and views the caller's name or alias.
const nlohmann::json* FieldReader::find(std::string_view name, std::string_view alias,
                                        std::string_view* used_name) {
  if (error_ || !object_) return nullptr;
  auto a = object_->find(name);
  auto b = alias.empty() ? object_->end() : object_->find(alias);
  if (a != object_->end() && b != object_->end()) {
    error_ = Error("duplicate field `" + std::string(name) + "` (also given as `" +
                   std::string(alias) + "`)");
    return nullptr;
  }
  auto it = a != object_->end() ? a : b;
  if (it == object_->end() || it->is_null()) return nullptr;
  *used_name = it == a ? name : alias;
  return &*it;
}

void FieldReader::type_error(std::string_view name, const nlohmann::json& value,
                             std::string_view expected) {
  error_ = Error("invalid type for `" + std::string(name) + "`: " + describe_json(value) +
                 ", expected " + std::string(expected));
}

void FieldReader::text(std::optional<std::string>& out, std::string_view name,
                       std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (!v->is_string()) return type_error(used, *v, "a string");
  out = v->get<std::string>();
}

// Any rejection leaves out as it was, so the record keeps its earlier value, normally empty.
void FieldReader::unsigned_integer(std::optional<uint64_t>& out, std::string_view name,
                                   std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    // nlohmann stores non-negative literals as unsigned, so this is negative.
    error_ = Error("invalid value for `" + std::string(used) + "`: integer `" + v->dump() +
                   "`, expected an unsigned integer");
  } else {
    type_error(used, *v, "an unsigned integer");
  }
}

// Unsigned literals up to INT64_MAX are narrowed; 9223372036854775808 is one over and fails. A
// float such as 2.0 is stored as floating point by the parser and so gets a type error.
void FieldReader::signed_integer(std::optional<int64_t>& out, std::string_view name,
                                 std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      error_ = Error("invalid value for `" + std::string(used) + "`: integer `" + v->dump() +
                     "`, expected a 64-bit signed integer");
      return;
    }
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    type_error(used, *v, "an integer");
  }
}

// Accepts integer and float alike and converts to double; the string "0.5" is a type error.
void FieldReader::number(std::optional<double>& out, std::string_view name,
                         std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (!v->is_number()) return type_error(used, *v, "a number");
  out = v->get<double>();
}

void FieldReader::boolean(std::optional<bool>& out, std::string_view name, std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (!v->is_boolean()) return type_error(used, *v, "a boolean");
  out = v->get<bool>();
}

// No type check: any non-null value, including arrays and objects, is copied out.
void FieldReader::any(std::optional<nlohmann::json>& out, std::string_view name,
                      std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (v) out = *v;
}

// Items are collected into a local vector and out is assigned only after all pass, so a bad item
// leaves out untouched; the error names the item, as in prompts[1].
void FieldReader::text_list(std::optional<std::vector<std::string>>& out, std::string_view name,
                            std::string_view alias) {
  std::string_view used;
  const nlohmann::json* v = find(name, alias, &used);
  if (!v) return;
  if (!v->is_array()) return type_error(used, *v, "a sequence of strings");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    if (!item.is_string())
      return type_error(std::string(used) + "[" + std::to_string(i) + "]", item, "a string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

}  // namespace korvo::tools
