// The task service of korvo-backend: task groups (a named todo list bound to
// a project's blob names) and the tasks inside them. Tasks are listed by sort
// order, then by creation. Two engines keep it, SQLite and PostgreSQL; both
// are thread-safe: every operation runs on pooled connections, each write in
// one transaction. Identifiers are only ever bound as statement parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/db.h"
#include "backend/pg.h"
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

// What `t` becomes in group `group_id` at `now`: a new id, "pending" when it
// has no status, and when it has no sort order the one after `last`, the
// highest so far, which is then raised to the task's order.
Task make_task(const NewTask& t, std::string_view group_id, int64_t& last, int64_t now);

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // The SQLite store; creates the tables when missing. `db` must outlive it.
  static Result<std::unique_ptr<TaskStore>> open(Database& db);
  // The PostgreSQL store over a migrated schema (migrate_postgres). `pool`
  // must outlive it.
  static std::unique_ptr<TaskStore> open(PgPool& pool);

  virtual Result<TaskGroup> create_group(std::string_view name,
                                         const std::vector<std::string>& blob_names) = 0;
  // Oldest first.
  virtual Result<std::vector<TaskGroup>> list_groups() = 0;
  // The group, with its task count before deletion, or nullopt when no
  // group has this id. Its tasks are deleted with it.
  virtual Result<std::optional<TaskGroup>> delete_group(std::string_view id) = 0;
  virtual Result<bool> group_exists(std::string_view id) = 0;

  // Adds all tasks in one transaction; nullopt when the group does not exist.
  // A task without a sort order goes after every task added before it.
  virtual Result<std::optional<std::vector<Task>>> add_tasks(std::string_view group_id,
                                                             const std::vector<NewTask>& tasks) = 0;
  // The changed task, or nullopt when no task has this id.
  virtual Result<std::optional<Task>> update_task(std::string_view id,
                                                  const TaskChange& change) = 0;
  // Tasks of one group (or of every group), optionally of one status.
  virtual Result<std::vector<Task>> list_tasks(const std::optional<std::string>& group_id,
                                               const std::optional<std::string>& status) = 0;
  // The deleted task, or nullopt when no task has this id.
  virtual Result<std::optional<Task>> delete_task(std::string_view id) = 0;
};

}  // namespace korvo::backend
