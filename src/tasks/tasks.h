// Client of the backend's task and agent endpoints: task groups, the tasks
// inside a group, and the plan and ask agents. One client per tool call; a
// client may be used from several threads at once (it only reads Config).
// Every operation sends exactly one request (no retry) and returns the decoded
// answer or an error whose message is the transport text, the JSON reader's
// text, or "request {path} failed ({status}): {body}".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/client.h"

namespace korvo::tasks {

// One task of an add request.
struct TaskInput {
  std::string content;
  std::optional<std::string> status;
  std::optional<int64_t> sort_order;
};

// The fields an update changes; absent fields are left out of the body.
struct TaskUpdate {
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<int64_t> sort_order;
};

struct AskProjectResponse {
  std::string answer;
};

// Request bodies, compact JSON with keys in a fixed order. Absent optional
// values leave their key out entirely; these bodies never carry null.
std::string group_list_body();
std::string group_create_body(std::string_view name, const std::vector<std::string>& blob_names);
std::string task_list_body(const std::optional<std::string>& group_id,
                           const std::optional<std::string>& status);
std::string task_add_body(std::string_view group_id, const std::vector<TaskInput>& tasks);
std::string task_update_body(const TaskUpdate& update);
// Plan and ask bodies end with blob_names, the asked project's blobs in byte
// order without repeats (always present, possibly empty): the backend draws
// code only from those.
std::string plan_body(std::string_view requirement, const std::optional<std::string>& container_tag,
                      const std::vector<std::string>& blob_names);
std::string ask_body(std::string_view question, const std::optional<std::string>& container_tag,
                     const std::vector<std::string>& blob_names);

// An identifier as one path segment: every byte outside the RFC 3986
// unreserved set is percent-encoded, and the dot segments "." and ".." are
// encoded too, so that no identifier can change the path or add a query.
std::string encode_path_segment(std::string_view id);

class TasksClient {
 public:
  // A client with its own service-profile HTTP client.
  static TasksClient create(std::shared_ptr<const Config> config);
  // A client over `http` (a copy of the process's service-profile client).
  // While `cancelled` is set and returns true, a request in flight is
  // abandoned and fails with "request cancelled".
  static TasksClient create(std::shared_ptr<const Config> config, http::Client http,
                            std::function<bool()> cancelled = {});

  // base_url followed by path (which begins with "/").
  std::string url(std::string_view path) const;

  Result<nlohmann::json> list_groups() const;
  Result<nlohmann::json> create_group(std::string_view name,
                                      const std::vector<std::string>& blob_names) const;
  Result<nlohmann::json> delete_group(std::string_view group_id) const;

  Result<nlohmann::json> list_tasks(const std::optional<std::string>& group_id,
                                    const std::optional<std::string>& status) const;
  Result<nlohmann::json> add_tasks(std::string_view group_id,
                                   const std::vector<TaskInput>& tasks) const;
  Result<nlohmann::json> update_task(std::string_view task_id, const TaskUpdate& update) const;
  Result<nlohmann::json> delete_task(std::string_view task_id) const;

  // The configured default container tag is not used by these two: the tag
  // is sent only when the caller gives one. `blob_names` are the project's
  // blobs, the only code the agent may use.
  Result<nlohmann::json> plan(std::string_view requirement,
                              const std::optional<std::string>& container_tag,
                              const std::vector<std::string>& blob_names) const;
  Result<AskProjectResponse> ask(std::string_view question,
                                 const std::optional<std::string>& container_tag,
                                 const std::vector<std::string>& blob_names) const;

 private:
  TasksClient(std::shared_ptr<const Config> config, http::Client client,
              std::function<bool()> cancelled)
      : config_(std::move(config)), client_(std::move(client)), cancelled_(std::move(cancelled)) {}

  // Sends one request to path and decodes a 2xx answer as JSON.
  Result<nlohmann::json> call(std::string method, const std::string& path,
                              std::optional<std::string> body) const;

  std::shared_ptr<const Config> config_;
  http::Client client_;
  std::function<bool()> cancelled_;
};

}  // namespace korvo::tasks
