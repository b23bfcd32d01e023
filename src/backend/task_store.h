// The task service of korvo-backend in SQLite: task groups (a named todo
// list bound to a project's blob names) and the tasks inside them. Tasks are
// listed by sort order, then by creation. Thread-safe: every operation runs
// on the Database's pooled connections (writes one at a time, each in one
// transaction). Identifiers are only ever bound as statement parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/db.h"
#include "base/error.h"

namespace korvo::backend {

struct TaskGroup {
  std::string id;
  std::string name;
  std::vector<std::string> blob_names;
  int64_t created_at = 0;  // milliseconds since the epoch
  int64_t task_count = 0;
};

struct Task {
  std::string id;
  std::string group_id;
  std::string content;
  std::string status;
  int64_t sort_order = 0;
  int64_t created_at = 0;  // milliseconds since the epoch
  int64_t updated_at = 0;
};

struct NewTask {
  std::string content;
  std::optional<std::string> status;  // absent: "pending"
  std::optional<int64_t> sort_order;  // absent: after every task before it
};

struct TaskChange {
  std::optional<std::string> content;
  std::optional<std::string> status;
  std::optional<int64_t> sort_order;
};

// The statuses a task may have.
bool is_task_status(std::string_view status);
inline constexpr const char* kTaskStatuses = "pending, in_progress, done or cancelled";

nlohmann::json to_json(const Task& task);

class TaskStore {
 public:
  // Creates the tables when missing. `db` must outlive the store.
  static Result<std::unique_ptr<TaskStore>> open(Database& db);

  Result<TaskGroup> create_group(std::string_view name, const std::vector<std::string>& blob_names);
  // Oldest first.
  Result<std::vector<TaskGroup>> list_groups();
  // The group, with its task count before deletion, or nullopt when no
  // group has this id. Its tasks are deleted with it.
  Result<std::optional<TaskGroup>> delete_group(std::string_view id);
  Result<bool> group_exists(std::string_view id);

  // Adds all tasks in one transaction; nullopt when the group does not exist.
  // A task without a sort order goes after every task added before it.
  Result<std::optional<std::vector<Task>>> add_tasks(std::string_view group_id,
                                                     const std::vector<NewTask>& tasks);
  // The changed task, or nullopt when no task has this id.
  Result<std::optional<Task>> update_task(std::string_view id, const TaskChange& change);
  // Tasks of one group (or of every group), optionally of one status.
  Result<std::vector<Task>> list_tasks(const std::optional<std::string>& group_id,
                                       const std::optional<std::string>& status);
  // The deleted task, or nullopt when no task has this id.
  Result<std::optional<Task>> delete_task(std::string_view id);

 private:
  explicit TaskStore(Database& db) : db_(db) {}
  Database& db_;
};

}  // namespace korvo::backend
