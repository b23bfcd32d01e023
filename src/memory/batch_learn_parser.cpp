// Implementation notes: the JSON form is tried first on the whole text; only
// when it does not decode does the shape of the text decide whether JSONL is
// tried, so that a broken JSON document is reported as JSON, not as a JSONL
// error at line 1. Line numbers count every line, blank ones included.
#include "memory/batch_learn_parser.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "memory/supermemory.h"

namespace korvo::memory {
namespace {

// Thin wrapper, so every read in this file goes through parse_json and reports the JSON reader's
// own error text.
Result<nlohmann::json> parse_value(std::string_view text) { return parse_json(text); }

// Shared wording of all type errors, e.g. type_error("source", "a string", false) gives: invalid
// type for "source": expected a string, found boolean.
std::string type_error(const char* key, const char* expected, const nlohmann::json& found) {
  return std::string("invalid type for \"") + key + "\": expected " + expected + ", found " +
         found.type_name();
}

// The JSON form: an object with "prompts" (list of text, required) and the
// optional texts "containerTag" and "source" (null counts as absent).
Result<BatchInput> parse_json_form(std::string_view text, std::string_view default_tag) {
  // A text that is not one JSON value fails here with the reader's message; parse_batch_learn_text
  // then decides whether JSONL is worth trying.
  auto value = parse_value(text);
  if (!value) return fail(value.error());
  if (!value->is_object())
    return fail(std::string("invalid type: expected a JSON object, found ") + value->type_name());
  BatchInput input;
  // Members are checked in the order prompts, containerTag, source, so only the first wrong one is
  // reported; any other key is ignored.
  auto prompts = value->find("prompts");
  if (prompts == value->end()) return fail("missing field \"prompts\"");
  if (!prompts->is_array()) return fail(type_error("prompts", "a list of strings", *prompts));
  // Prompts are kept exactly as given: blank, empty and repeated ones stay, and an empty list is
  // accepted. Only the JSONL path drops blank prompts.
  input.prompts.reserve(prompts->size());
  for (const auto& p : *prompts) {
    // One non-text element rejects the whole object, and the error names that element's type, e.g.
    // "found number" for ["a", 2].
    if (!p.is_string()) return fail(type_error("prompts", "a list of strings", p));
    input.prompts.push_back(p.get<std::string>());
  }
  // The default is set first and replaced only by a non-null string, so an explicit null acts like
  // a missing key.
  input.container_tag = std::string(default_tag);
  if (auto tag = value->find("containerTag"); tag != value->end() && !tag->is_null()) {
    if (!tag->is_string()) return fail(type_error("containerTag", "a string", *tag));
    input.container_tag = tag->get<std::string>();
  }
  if (auto source = value->find("source"); source != value->end() && !source->is_null()) {
    if (!source->is_string()) return fail(type_error("source", "a string", *source));
    input.source = source->get<std::string>();
  }
  return input;
}

// JSONL has no place for a tag or source, so the result always gets the default tag and no source,
// even when a line also holds a containerTag key.
Result<BatchInput> jsonl_input(std::string_view text, std::string_view default_tag) {
  auto prompts = parse_jsonl_prompts(text);
  if (!prompts) return fail(prompts.error());
  return BatchInput{std::move(*prompts), std::string(default_tag), std::nullopt};
}

// Adds the user prompts of one session line.
Result<void> add_session_prompts(const nlohmann::json& line, size_t number,
                                 std::vector<std::string>* prompts) {
  // at() finds the key here because the only caller takes this path after contains("session")
  // succeeded.
  const auto& session = line.at("session");
  // find is only done on an object; for other types the end iterator means "missing", so one test
  // covers a wrong type, an absent key and a non-array value.
  auto messages = session.is_object() ? session.find("messages") : session.end();
  if (!session.is_object() || messages == session.end() || !messages->is_array())
    return fail("JSONL line " + std::to_string(number) + " session.messages must be an array");
  // Each entry is checked before any prompt is taken, so a non-object entry rejects the line even
  // when a valid user message comes before it.
  for (const auto& entry : *messages) {
    if (!entry.is_object())
      return fail("JSONL line " + std::to_string(number) +
                  " session.messages entries must be objects");
  }
  for (const auto& entry : *messages) {
    // A missing or non-text role leaves the view empty, so that entry is skipped rather than
    // refused.
    std::string_view role;
    if (auto r = entry.find("role"); r != entry.end() && r->is_string())
      role = r->get_ref<const std::string&>();
    // White space and case are ignored: " USER " and "User" both match. The content of other roles
    // is never looked at.
    if (!strings::iequals(trim_white(role), "user")) continue;
    auto content = entry.find("content");
    if (content == entry.end() || !content->is_string())
      return fail("JSONL line " + std::to_string(number) +
                  " user session message content must be a string");
    const auto& text = content->get_ref<const std::string&>();
    // Blank content is dropped, but kept content is not trimmed.
    if (!is_blank(text)) prompts->push_back(text);
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> parse_jsonl_prompts(std::string_view text) {
  std::vector<std::string> prompts;
  size_t number = 0;
  // Splitting only on '\n' leaves the '\r' of CRLF endings, which trim_white then removes.
  for (std::string_view raw : strings::split(text, '\n')) {
    ++number;
    std::string_view line = trim_white(raw);
    if (line.empty()) continue;
    auto value = parse_value(line);
    if (!value)
      return fail("invalid JSONL at line " + std::to_string(number) + ": " +
                  value.error().message());
    // A line holding both keys is read by "prompt"; its "session" is ignored.
    if (value->is_object() && value->contains("prompt")) {
      const auto& prompt = value->at("prompt");
      if (!prompt.is_string())
        return fail("JSONL line " + std::to_string(number) + " prompt must be a string");
      const auto& p = prompt.get_ref<const std::string&>();
      if (!is_blank(p)) prompts.push_back(p);
    } else if (value->is_object() && value->contains("session")) {
      auto added = add_session_prompts(*value, number, &prompts);
      if (!added) return fail(added.error());
    } else {
      return fail("JSONL line " + std::to_string(number) +
                  " must contain a string prompt or a session object");
    }
  }
  // Checked once after every line, so an empty text, only blank lines, or only blank or non-user
  // prompts all end here.
  if (prompts.empty()) return fail("JSONL did not contain any non-empty prompts");
  return prompts;
}

Result<BatchInput> parse_batch_learn_text(std::string_view text,
                                          std::string_view default_container_tag) {
  auto json_form = parse_json_form(text, default_container_tag);
  if (json_form) return json_form;
  const std::string json_error = json_form.error().message();

  // Text that is empty after trimming goes to JSONL only to get the "no non-empty prompts"
  // message; a text starting with '[' gets the JSON error alone.
  std::string_view rest = trim_white(text);
  if (rest.empty()) return jsonl_input(text, default_container_tag);
  if (rest.front() == '[') return fail("invalid batch learn JSON: " + json_error);
  if (rest.front() != '{') return jsonl_input(text, default_container_tag);

  // Counts non-blank lines and keeps the first one, which is the whole content when the count is
  // one.
  std::string_view only_line;
  size_t non_blank = 0;
  for (std::string_view line : strings::split(text, '\n')) {
    if (is_blank(line)) continue;
    if (++non_blank == 1) only_line = line;
  }
  // Several lines may be JSONL or a broken pretty-printed object, so when JSONL also fails both
  // reasons are given, JSON first.
  if (non_blank > 1) {
    auto jsonl = jsonl_input(text, default_container_tag);
    if (jsonl) return jsonl;
    return fail("invalid batch learn JSON: " + json_error +
                "; invalid JSONL: " + jsonl.error().message());
  }
  // A single line that is not one JSON value gets the reader's text with no prefix, e.g. for
  // "{\"prompts\": [".
  auto value = parse_value(trim_white(only_line));
  if (!value) return fail(value.error());
  if (value->is_object() && (value->contains("prompt") || value->contains("session")))
    return jsonl_input(text, default_container_tag);
  // Otherwise the line was meant as the JSON form, e.g. {"other": 1} gives only the missing
  // "prompts" error.
  return fail("invalid batch learn JSON: " + json_error);
}

}  // namespace korvo::memory
