// Implementation notes: bodies are built with nlohmann::ordered_json so the key
// order on the wire is the order written here; every optional member is set,
// to null when absent, because the service tells "not given" from "missing key"
// by the null. Answers are decoded by hand so that unknown keys are ignored
// and a missing or mistyped member names itself in the error text.
#include "memory/supermemory.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "base/json_depth.h"
#include "base/utf8.h"

namespace korvo::memory {
namespace {

using ojson = nlohmann::ordered_json;

// Maps nullopt to an explicit JSON null, so the key is always written.
template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

ojson json_or_null(const std::optional<nlohmann::json>& v) {
  if (!v) return nullptr;
  // Re-read through text: converting between the two json flavours keeps
  // every value, and sorted members stay sorted.
  return ojson::parse(v->dump());
}

// JSON has no NaN or infinity, so such values go out as null: 0.5 stays 0.5, infinity becomes
// null.
ojson threshold_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Indent -1 gives one line. Non-ASCII text is not escaped, and invalid UTF-8 is replaced rather
// than making dump throw.
std::string compact(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's message without its "[json.exception.x.y] " tag.
std::string json_error_text(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<nlohmann::json> parse_object(std::string_view body) {
  auto j = parse_json(body);
  if (!j) return j;
  if (!j->is_object())
    return fail("invalid type: expected a JSON object, found " + std::string(j->type_name()));
  return j;
}

// Required text member: an absent key gives "missing field", and a wrong type names the type
// found.
Result<std::string> text_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(std::string("missing field \"") + key + "\"");
  if (!it->is_string())
    return fail(std::string("invalid type for \"") + key + "\": expected a string, found " +
                it->type_name());
  return it->get<std::string>();
}

// Absent or null gives nullopt.
Result<std::optional<std::string>> optional_text_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  // Absent and null are both nullopt; any other non-string is an error.
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(std::string("invalid type for \"") + key + "\": expected a string, found " +
                it->type_name());
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> bool_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(std::string("missing field \"") + key + "\"");
  if (!it->is_boolean())
    return fail(std::string("invalid type for \"") + key + "\": expected a boolean, found " +
                it->type_name());
  return it->get<bool>();
}

Result<uint64_t> unsigned_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(std::string("missing field \"") + key + "\"");
  // The parser keeps non-negative integers as unsigned, so a signed integer here can only be
  // negative and gets that wording; 1.5 reports "number".
  if (!it->is_number_unsigned())
    return fail(std::string("invalid type for \"") + key +
                "\": expected an unsigned integer, found " +
                (it->is_number_integer() ? "a negative integer" : it->type_name()));
  return it->get<uint64_t>();
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
  // Parse failures are caught here and come back as an error Result carrying the message without
  // its tag.
  try {
    return json_depth::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error_text(e));
  }
}

std::string_view trim_white(std::string_view text) {
  size_t begin = 0;
  // Walks whole UTF-8 code points from the front and stops at the first one that is not white
  // space.
  while (begin < text.size()) {
    size_t next = begin;
    if (!utf8::is_white_space(utf8::next(text, &next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back to the start of the last code point; the next != end test stops the trim unless
    // that point decodes to exactly the bytes up to end.
    const size_t start = utf8::start_before(text, end);
    size_t next = start;
    if (!utf8::is_white_space(utf8::next(text, &next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Empty, or white space only, gives true.
bool is_blank(std::string_view text) { return trim_white(text).empty(); }

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes are judged one at a time, so a multi-byte character becomes several escapes: "a b/é"
    // gives "a+b%2F%C3%A9".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then the low nibble, each as an upper-case hex digit.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The key order here is the order on the wire, and every optional member goes out as null when
// absent.
std::string to_body(const SaveMemoryRequest& r) {
  ojson j;
  j["content"] = r.content;
  j["containerTag"] = or_null(r.container_tag);
  j["metadata"] = json_or_null(r.metadata);
  j["taskType"] = or_null(r.task_type);
  return compact(j);
}

// Unset limit, page and includeContent are sent as null, never left out.
std::string to_body(const ListMemoriesRequest& r) {
  ojson j;
  j["containerTag"] = or_null(r.container_tag);
  j["limit"] = or_null(r.limit);
  j["page"] = or_null(r.page);
  j["includeContent"] = or_null(r.include_content);
  return compact(j);
}

// id and content are both optional and are sent as null when unset.
std::string to_body(const ForgetMemoryRequest& r) {
  ojson j;
  j["id"] = or_null(r.id);
  j["content"] = or_null(r.content);
  j["containerTag"] = or_null(r.container_tag);
  return compact(j);
}

// q is optional here, unlike in SearchRequest.
std::string to_body(const ProfileRequest& r) {
  ojson j;
  j["containerTag"] = or_null(r.container_tag);
  j["q"] = or_null(r.q);
  j["threshold"] = threshold_or_null(r.threshold);
  return compact(j);
}

// SearchRequest{q = "x"} gives
// {"q":"x","containerTag":null,"limit":null,"threshold":null,"searchMode":null}.
std::string to_body(const SearchRequest& r) {
  ojson j;
  j["q"] = r.q;
  j["containerTag"] = or_null(r.container_tag);
  j["limit"] = or_null(r.limit);
  j["threshold"] = threshold_or_null(r.threshold);
  j["searchMode"] = or_null(r.search_mode);
  return compact(j);
}

// type and content are always written; the other members fall back to null.
std::string to_body(const MemoryEventRequest& r) {
  ojson j;
  j["containerTag"] = or_null(r.container_tag);
  j["type"] = r.type;
  j["content"] = r.content;
  j["source"] = or_null(r.source);
  j["metadata"] = json_or_null(r.metadata);
  return compact(j);
}

// The prompts list is sent as given, with no filtering of blank entries.
std::string to_body(const BatchLearningRequest& r) {
  ojson j;
  j["containerTag"] = or_null(r.container_tag);
  j["source"] = or_null(r.source);
  j["prompts"] = r.prompts;
  return compact(j);
}

// Errors follow the order of the checks: with both members missing, "id" is the one reported.
Result<SaveMemoryResponse> parse_save_memory_response(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  auto id = text_field(*o, "id");
  if (!id) return fail(id.error());
  auto status = text_field(*o, "status");
  if (!status) return fail(status.error());
  return SaveMemoryResponse{std::move(*id), std::move(*status)};
}

Result<ForgetMemoryResponse> parse_forget_memory_response(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  auto id = text_field(*o, "id");
  if (!id) return fail(id.error());
  // Must be a real JSON boolean; 0 or "false" are refused with the type found.
  auto forgotten = bool_field(*o, "forgotten");
  if (!forgotten) return fail(forgotten.error());
  return ForgetMemoryResponse{std::move(*id), *forgotten};
}

Result<MemoryEventResponse> parse_memory_event_response(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  auto id = text_field(*o, "id");
  if (!id) return fail(id.error());
  auto status = text_field(*o, "status");
  if (!status) return fail(status.error());
  return MemoryEventResponse{std::move(*id), std::move(*status)};
}

Result<BatchLearningResponse> parse_batch_learning_response(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  // Both counters must be non-negative integers; status is checked last.
  auto imported = unsigned_field(*o, "importedEvents");
  if (!imported) return fail(imported.error());
  auto skipped = unsigned_field(*o, "skippedEvents");
  if (!skipped) return fail(skipped.error());
  auto status = text_field(*o, "status");
  if (!status) return fail(status.error());
  return BatchLearningResponse{*imported, *skipped, std::move(*status)};
}

// Checks type, content, containerTag and source in that order. Any non-null metadata is taken as
// it is, and other keys are ignored.
Result<MemoryEventRequest> parse_memory_event_request(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return fail(o.error());
  MemoryEventRequest r;
  auto type = text_field(*o, "type");
  if (!type) return fail(type.error());
  auto content = text_field(*o, "content");
  if (!content) return fail(content.error());
  auto tag = optional_text_field(*o, "containerTag");
  if (!tag) return fail(tag.error());
  auto source = optional_text_field(*o, "source");
  if (!source) return fail(source.error());
  r.type = std::move(*type);
  r.content = std::move(*content);
  r.container_tag = std::move(*tag);
  r.source = std::move(*source);
  if (auto it = o->find("metadata"); it != o->end() && !it->is_null()) r.metadata = *it;
  return r;
}

std::string resolve_container_tag(const std::optional<std::string>& given, const Config& config) {
  // A given tag wins even when empty.
  return given ? *given : config.container_tag;
}

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Uses ordered_json so id is printed before status.
std::string to_pretty_json(const MemoryEventResponse& r) {
  ojson j;
  j["id"] = r.id;
  j["status"] = r.status;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_json(const BatchLearningResponse& r) {
  ojson j;
  j["importedEvents"] = r.imported_events;
  j["skippedEvents"] = r.skipped_events;
  j["status"] = r.status;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A fresh service-profile HTTP client with no cancel callback.
SupermemoryClient SupermemoryClient::create(std::shared_ptr<const Config> config) {
  return create(std::move(config), http::Client::create(http::Profile::Service));
}

SupermemoryClient SupermemoryClient::create(std::shared_ptr<const Config> config, http::Client http,
                                            std::function<bool()> cancelled) {
  return SupermemoryClient(std::move(config), std::move(http), std::move(cancelled));
}

SupermemoryClient::SupermemoryClient(std::shared_ptr<const Config> config, http::Client client,
                                     std::function<bool()> cancelled)
    : config_(std::move(config)), client_(std::move(client)), cancelled_(std::move(cancelled)) {}

// join_url builds the address from the configured base and path.
std::string SupermemoryClient::url(std::string_view path) const {
  return join_url(config_->base_url, std::string(path));
}

Result<std::string> SupermemoryClient::send_json(std::string_view method, std::string_view path,
                                                 std::string body) const {
  // Every JSON call carries the bearer token and a JSON content type.
  http::Request request;
  request.method = std::string(method);
  request.url = url(path);
  request.headers = {{"Authorization", "Bearer " + config_->token},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  http::Response response = client_.send(request, cancelled_);
  // No answer at all gives the transport error text. An answer with a failing status gives
  // "request /v4/search failed (<status text>): <body>".
  if (!response.arrived()) return fail(response.transport_error);
  if (!response.success())
    return fail("request " + std::string(path) + " failed (" + http::status_text(response.status) +
                "): " + utf8::lossy(response.body));
  return std::move(response.body);
}

Result<SaveMemoryResponse> SupermemoryClient::save_memory(const SaveMemoryRequest& request) const {
  // Only the body's id and status are kept from the answer.
  auto body = send_json("POST", "/v3/documents", to_body(request));
  if (!body) return fail(body.error());
  return parse_save_memory_response(*body);
}

Result<nlohmann::json> SupermemoryClient::list_memories(const ListMemoriesRequest& request) const {
  auto body = send_json("POST", "/v3/documents/list", to_body(request));
  if (!body) return fail(body.error());
  return parse_json(*body);
}

Result<ForgetMemoryResponse> SupermemoryClient::forget_memory(
    const ForgetMemoryRequest& request) const {
  // DELETE carries a JSON body naming the memory to forget.
  auto body = send_json("DELETE", "/v4/memories", to_body(request));
  if (!body) return fail(body.error());
  return parse_forget_memory_response(*body);
}

Result<nlohmann::json> SupermemoryClient::profile(const ProfileRequest& request) const {
  auto body = send_json("POST", "/v4/profile", to_body(request));
  if (!body) return fail(body.error());
  return parse_json(*body);
}

Result<nlohmann::json> SupermemoryClient::search(const SearchRequest& request) const {
  auto body = send_json("POST", "/v4/search", to_body(request));
  if (!body) return fail(body.error());
  return parse_json(*body);
}

Result<MemoryEventResponse> SupermemoryClient::record_event(
    const MemoryEventRequest& request) const {
  auto body = send_json("POST", "/v4/events", to_body(request));
  if (!body) return fail(body.error());
  return parse_memory_event_response(*body);
}

Result<BatchLearningResponse> SupermemoryClient::learn_batch(
    const BatchLearningRequest& request) const {
  auto body = send_json("POST", "/v4/learning/batch", to_body(request));
  if (!body) return fail(body.error());
  return parse_batch_learning_response(*body);
}

// A GET with no body, so only the Authorization header is set.
Result<std::string> SupermemoryClient::taste_profile(std::string_view container_tag,
                                                     std::string_view format) const {
  http::Request request;
  request.method = "GET";
  // Both values go through form_encode, so spaces and '&' cannot break the query.
  request.url = url("/v4/taste/profile") + "?containerTag=" + form_encode(container_tag) +
                "&format=" + form_encode(format);
  request.headers = {{"Authorization", "Bearer " + config_->token}};
  http::Response response = client_.send(request, cancelled_);
  if (!response.arrived()) return fail(response.transport_error);
  if (!response.success())
    return fail("taste profile failed (" + http::status_text(response.status) +
                "): " + utf8::lossy(response.body));
  // A success body is returned as text through utf8::lossy and is not read as JSON.
  return utf8::lossy(response.body);
}

}  // namespace korvo::memory
