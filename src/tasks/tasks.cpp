/*
 * Builds JSON request bodies for the task-group, task and agent endpoints and sends them through
 * TasksClient. Each public method builds its body with a *_body function and passes the method and
 * path to call. call adds the bearer token from the shared Config, sends with the cancellation
 * callback, and turns transport errors, non-success statuses and unparsable replies into failures.
 * Ids placed in URL paths are percent-encoded first.
 */
#include "tasks/tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json_depth.h"

namespace korvo::tasks {
namespace {

using ordered_json = nlohmann::ordered_json;

// Compact output (indent -1), with non-ASCII characters written as UTF-8 rather than escaped.
std::string dump(const ordered_json& j) {
  // Strings come from decoded JSON and are valid UTF-8; replace keeps a stray
  // invalid byte from turning into an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An unset value leaves the key out of the object instead of writing null.
void put_optional(ordered_json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

void put_optional(ordered_json& j, const char* key, const std::optional<int64_t>& value) {
  if (value) j[key] = *value;
}

// The names in byte order without repeats: a project's index may list one
// blob under several files.
std::vector<std::string> distinct(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Letters, digits and - . _ ~ pass through encode_path_segment unchanged; every other byte is
// percent-encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// The group list request always sends an empty object.
std::string group_list_body() { return "{}"; }

std::string group_create_body(std::string_view name, const std::vector<std::string>& blob_names) {
  ordered_json j = ordered_json::object();
  j["name"] = name;
  // Creating the array first makes an empty blob list serialize as [] rather than leaving the key
  // out.
  j["blob_names"] = ordered_json::array();
  for (const auto& blob : blob_names) j["blob_names"].push_back(blob);
  return dump(j);
}

std::string task_list_body(const std::optional<std::string>& group_id,
                           const std::optional<std::string>& status) {
  ordered_json j = ordered_json::object();
  put_optional(j, "group_id", group_id);
  put_optional(j, "status", status);
  return dump(j);
}

std::string task_add_body(std::string_view group_id, const std::vector<TaskInput>& tasks) {
  ordered_json j = ordered_json::object();
  j["group_id"] = group_id;
  ordered_json list = ordered_json::array();
  for (const auto& task : tasks) {
    ordered_json t = ordered_json::object();
    t["content"] = task.content;
    put_optional(t, "status", task.status);
    put_optional(t, "sort_order", task.sort_order);
    list.push_back(std::move(t));
  }
  j["tasks"] = std::move(list);
  return dump(j);
}

std::string task_update_body(const TaskUpdate& update) {
  ordered_json j = ordered_json::object();
  put_optional(j, "content", update.content);
  put_optional(j, "status", update.status);
  put_optional(j, "sort_order", update.sort_order);
  return dump(j);
}

std::string plan_body(std::string_view requirement, const std::optional<std::string>& container_tag,
                      const std::vector<std::string>& blob_names) {
  ordered_json j = ordered_json::object();
  j["requirement"] = requirement;
  put_optional(j, "container_tag", container_tag);
  // Sorted and deduplicated, so a blob listed under several files is sent once: [b, a, b] becomes
  // [a, b].
  j["blob_names"] = distinct(blob_names);
  return dump(j);
}

std::string ask_body(std::string_view question, const std::optional<std::string>& container_tag,
                     const std::vector<std::string>& blob_names) {
  ordered_json j = ordered_json::object();
  j["question"] = question;
  put_optional(j, "container_tag", container_tag);
  j["blob_names"] = distinct(blob_names);
  return dump(j);
}

std::string encode_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." are dot segments (RFC 3986 section 5.2.4): URL parsers on
  // either side would resolve them against the prefix, so they are encoded.
  const bool dot_segment = id == "." || id == "..";
  std::string out;
  // Each byte becomes at most three characters, so this reservation covers the worst case.
  out.reserve(id.size() * 3);
  for (unsigned char c : id) {
    // Dots are encoded only when the whole id is "." or "..", so ".." is sent as %2E%2E while
    // "a.b" passes unchanged; "a/b c" becomes a%2Fb%20c.
    if (is_unreserved(c) && !(dot_segment && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits select the first hex digit and the low four the second, in upper case:
      // '/' (0x2F) gives %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

TasksClient TasksClient::create(std::shared_ptr<const Config> config) {
  // The one-argument form builds a client with the Service profile and leaves the cancellation
  // callback at its default.
  return create(std::move(config), http::Client::create(http::Profile::Service));
}

TasksClient TasksClient::create(std::shared_ptr<const Config> config, http::Client http,
                                std::function<bool()> cancelled) {
  return TasksClient(std::move(config), std::move(http), std::move(cancelled));
}

std::string TasksClient::url(std::string_view path) const {
  return join_url(config_->base_url, std::string(path));
}

Result<nlohmann::json> TasksClient::call(std::string method, const std::string& path,
                                         std::optional<std::string> body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = url(path);
  // Every request carries the configured token as a bearer credential.
  request.headers.emplace_back("Authorization", "Bearer " + config_->token);
  // Content-Type is sent only with a body, so DELETE requests go without one.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  http::Response response = client_.send(request, cancelled_);
  // When no response arrived, the failure carries the transport error text.
  if (!response.arrived()) return fail(response.transport_error);
  // Any non-success status fails with the path, the status text and the raw response body.
  if (!response.success()) {
    return fail(fmt::format("request {} failed ({}): {}", path, http::status_text(response.status),
                            response.body));
  }
  // Parse errors surface as nlohmann exceptions and are returned as failures instead of
  // propagating.
  try {
    return json_depth::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<nlohmann::json> TasksClient::list_groups() const {
  return call("POST", "/v1/task-groups/list", group_list_body());
}

Result<nlohmann::json> TasksClient::create_group(std::string_view name,
                                                 const std::vector<std::string>& blob_names) const {
  return call("POST", "/v1/task-groups", group_create_body(name, blob_names));
}

Result<nlohmann::json> TasksClient::delete_group(std::string_view group_id) const {
  // The id is percent-encoded so characters such as / or ? cannot change the request path.
  return call("DELETE", "/v1/task-groups/" + encode_path_segment(group_id), std::nullopt);
}

Result<nlohmann::json> TasksClient::list_tasks(const std::optional<std::string>& group_id,
                                               const std::optional<std::string>& status) const {
  return call("POST", "/v1/tasks/list", task_list_body(group_id, status));
}

Result<nlohmann::json> TasksClient::add_tasks(std::string_view group_id,
                                              const std::vector<TaskInput>& tasks) const {
  return call("POST", "/v1/tasks", task_add_body(group_id, tasks));
}

Result<nlohmann::json> TasksClient::update_task(std::string_view task_id,
                                                const TaskUpdate& update) const {
  return call("PATCH", "/v1/tasks/" + encode_path_segment(task_id), task_update_body(update));
}

Result<nlohmann::json> TasksClient::delete_task(std::string_view task_id) const {
  return call("DELETE", "/v1/tasks/" + encode_path_segment(task_id), std::nullopt);
}

Result<nlohmann::json> TasksClient::plan(std::string_view requirement,
                                         const std::optional<std::string>& container_tag,
                                         const std::vector<std::string>& blob_names) const {
  return call("POST", "/agents/plan", plan_body(requirement, container_tag, blob_names));
}

Result<AskProjectResponse> TasksClient::ask(std::string_view question,
                                            const std::optional<std::string>& container_tag,
                                            const std::vector<std::string>& blob_names) const {
  auto answer = call("POST", "/agents/ask", ask_body(question, container_tag, blob_names));
  // A failed call passes its error through unchanged.
  if (!answer) return fail(answer.error());
  try {
    // at throws if "answer" is missing and get throws if it is not a string; both are caught below
    // and returned as failures.
    return AskProjectResponse{answer->at("answer").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace korvo::tasks
