/*
 * SQLite engine of TaskStore, plus the free functions is_task_status, to_json and make_task.
 * TaskStore::open creates the tables, then returns a store that refers to, but does not own, the
 * given Database. Each method runs its statements inside one db_.read or db_.write callback and
 * copies its result out through a captured local. A missing row comes back as an empty optional,
 * while a failing statement comes back as an error Result. Groups keep blob names as JSON text and
 * derive task_count by a subquery; tasks list by group creation, then sort_order, then seq.
 */
#include "backend/task_store.h"

#include <chrono>
#include <limits>

#include "base/uuid.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Creation order is the AUTOINCREMENT seq column, so equal sort orders keep
// the order in which tasks were added even within one millisecond.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS task_groups (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  blob_names TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  group_id TEXT NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
  content TEXT NOT NULL,
  status TEXT NOT NULL,
  sort_order INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tasks_by_group ON tasks(group_id, sort_order, seq);
)sql";

// Prefixed with t. because list_tasks joins task_groups, whose id, seq and created_at would
// otherwise be ambiguous; the column order is what read_task reads by index.
constexpr const char* kTaskColumns =
    "t.id, t.group_id, t.content, t.status, t.sort_order, t.created_at, t.updated_at";

// Wall-clock milliseconds since the Unix epoch, used for created_at and updated_at.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expects the columns in kTaskColumns order.
Task read_task(const Stmt& s) {
  return Task{s.column_text(0),  s.column_text(1),  s.column_text(2), s.column_text(3),
              s.column_int64(4), s.column_int64(5), s.column_int64(6)};
}

// blob_names text that is not a JSON array of strings makes this row, and the whole call reading
// it, fail.
Result<TaskGroup> read_group(const Stmt& s) {
  TaskGroup g;
  g.id = s.column_text(0);
  g.name = s.column_text(1);
  try {
    g.blob_names = json::parse(s.column_text_view(2)).get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return fail("task group " + g.id + ": stored blob names do not decode: " + e.what());
  }
  g.created_at = s.column_int64(3);
  g.task_count = s.column_int64(4);
  return g;
}

// Columns 0-4 match read_group's indices; callers append WHERE or ORDER BY.
constexpr const char* kGroupSelect =
    "SELECT g.id, g.name, g.blob_names, g.created_at,"
    " (SELECT count(*) FROM tasks t WHERE t.group_id = g.id) FROM task_groups g";

// Runs on the caller's connection so it can be used inside an open read or write callback.
Result<std::optional<Task>> find_task(Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string("SELECT ") + kTaskColumns + " FROM tasks t WHERE t.id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Task>();
  return std::optional<Task>(read_task(*stmt));
}

Result<std::optional<TaskGroup>> find_group(Db& db, std::string_view id) {
  auto stmt = db.prepare(std::string(kGroupSelect) + " WHERE g.id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<TaskGroup>();
  auto group = read_group(*stmt);
  if (!group) return fail(group.error());
  return std::optional<TaskGroup>(std::move(*group));
}

}  // namespace

// Example with last = 2: a task without sort_order gets 3 and last becomes 3; one with sort_order
// -1 keeps -1 and last stays 3.
Task make_task(const NewTask& t, std::string_view group_id, int64_t& last, int64_t now) {
  int64_t order;
  if (t.sort_order) {
    order = *t.sort_order;
  } else {
    // Appended after the highest order so far; saturates rather than
    // overflowing, and creation order then breaks the tie.
    order = last == std::numeric_limits<int64_t>::max() ? last : last + 1;
  }
  // Keeps last at the highest order seen, so after an explicit 50 the next unordered task gets 51.
  last = std::max(last, order);
  return Task{new_uuid_v4(),
              std::string(group_id),
              t.content,
              t.status.value_or("pending"),
              order,
              now,
              now};
}

// The SQLite engine of the task service.
class SqliteTaskStore final : public TaskStore {
 public:
  // db must outlive this store.
  explicit SqliteTaskStore(Database& db) : db_(db) {}

  Result<TaskGroup> create_group(std::string_view name,
                                 const std::vector<std::string>& blob_names) override;
  Result<std::vector<TaskGroup>> list_groups() override;
  Result<std::optional<TaskGroup>> delete_group(std::string_view id) override;
  Result<bool> group_exists(std::string_view id) override;
  Result<std::optional<std::vector<Task>>> add_tasks(std::string_view group_id,
                                                     const std::vector<NewTask>& tasks) override;
  Result<std::optional<Task>> update_task(std::string_view id, const TaskChange& change) override;
  Result<std::vector<Task>> list_tasks(const std::optional<std::string>& group_id,
                                       const std::optional<std::string>& status) override;
  Result<std::optional<Task>> delete_task(std::string_view id) override;

 private:
  Database& db_;
};

// The four statuses, matched exactly and case-sensitively.
bool is_task_status(std::string_view status) {
  return status == "pending" || status == "in_progress" || status == "done" ||
         status == "cancelled";
}

json to_json(const Task& task) {
  return json{{"id", task.id},
              {"group_id", task.group_id},
              {"content", task.content},
              {"status", task.status},
              {"sort_order", task.sort_order},
              {"created_at", task.created_at},
              {"updated_at", task.updated_at}};
}

// IF NOT EXISTS makes repeated opens on the same database harmless.
Result<std::unique_ptr<TaskStore>> TaskStore::open(Database& db) {
  auto r = db.write([](Db& conn) -> Result<void> { return conn.exec(kSchema); });
  if (!r) return fail(r.error().wrap("creating the task tables"));
  return std::unique_ptr<TaskStore>(new SqliteTaskStore(db));
}

Result<TaskGroup> SqliteTaskStore::create_group(std::string_view name,
                                                const std::vector<std::string>& blob_names) {
  // A new group starts with task_count 0.
  TaskGroup group{new_uuid_v4(), std::string(name), blob_names, now_ms(), 0};
  auto r = db_.write([&](Db& db) -> Result<void> {
    auto stmt = db.prepare(
        "INSERT INTO task_groups (id, name, blob_names, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, group.id)
        .bind(2, group.name)
        .bind(3, json(group.blob_names).dump(-1, ' ', false, json::error_handler_t::replace))
        .bind(4, group.created_at);
    return stmt->run();
  });
  if (!r) return fail(r.error());
  return group;
}

Result<std::vector<TaskGroup>> SqliteTaskStore::list_groups() {
  std::vector<TaskGroup> groups;
  auto r = db_.read([&](Db& db) -> Result<void> {
    // seq is creation order.
    auto stmt = db.prepare(std::string(kGroupSelect) + " ORDER BY g.seq");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      // step yields false once rows run out, ending the loop successfully.
      if (!*row) return {};
      auto group = read_group(*stmt);
      if (!group) return fail(group.error());
      groups.push_back(std::move(*group));
    }
  });
  if (!r) return fail(r.error());
  return groups;
}

Result<std::optional<TaskGroup>> SqliteTaskStore::delete_group(std::string_view id) {
  std::optional<TaskGroup> deleted;
  auto r = db_.write([&](Db& db) -> Result<void> {
    auto found = find_group(db, id);
    if (!found) return fail(found.error());
    // An unknown id leaves deleted empty, which the route turns into a 404.
    if (!*found) return {};
    // The foreign key cascades too; deleting explicitly keeps this correct on
    // a connection where foreign keys are off.
    for (const char* sql :
         {"DELETE FROM tasks WHERE group_id = ?1", "DELETE FROM task_groups WHERE id = ?1"}) {
      auto stmt = db.prepare(sql);
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, id);
      if (auto run = stmt->run(); !run) return run;
    }
    // The returned group carries its task_count from before the deletion.
    deleted = std::move(*found);
    return {};
  });
  if (!r) return fail(r.error());
  return deleted;
}

Result<bool> SqliteTaskStore::group_exists(std::string_view id) {
  bool exists = false;
  auto r = db_.read([&](Db& db) -> Result<void> {
    auto stmt = db.prepare("SELECT 1 FROM task_groups WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    exists = *row;
    return {};
  });
  if (!r) return fail(r.error());
  return exists;
}

Result<std::optional<std::vector<Task>>> SqliteTaskStore::add_tasks(
    std::string_view group_id, const std::vector<NewTask>& tasks) {
  std::optional<std::vector<Task>> added;
  auto r = db_.write([&](Db& db) -> Result<void> {
    // The group is checked in the same write callback as the inserts.
    auto group = db.prepare("SELECT 1 FROM task_groups WHERE id = ?1");
    if (!group) return fail(group.error());
    group->bind(1, group_id);
    auto found = group->step();
    if (!found) return fail(found.error());
    if (!*found) return {};

    // coalesce always yields one row; an empty group gives 0, so its first appended task gets 1.
    auto highest = db.prepare("SELECT coalesce(max(sort_order), 0) FROM tasks WHERE group_id = ?1");
    if (!highest) return fail(highest.error());
    highest->bind(1, group_id);
    if (auto row = highest->step(); !row) return fail(row.error());
    int64_t last = highest->column_int64(0);

    auto insert = db.prepare(
        "INSERT INTO tasks (id, group_id, content, status, sort_order, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
    if (!insert) return fail(insert.error());
    std::vector<Task> out;
    out.reserve(tasks.size());
    // The whole batch shares one timestamp, bound once as ?6 for both created_at and updated_at.
    const int64_t now = now_ms();
    for (const auto& t : tasks) {
      Task task = make_task(t, group_id, last, now);
      // Clears the previous row's step state before rebinding.
      insert->reset();
      insert->bind(1, task.id)
          .bind(2, task.group_id)
          .bind(3, task.content)
          .bind(4, task.status)
          .bind(5, task.sort_order)
          .bind(6, now);
      // A failed insert returns early, leaving added empty and making r an error.
      if (auto run = insert->run(); !run) return run;
      out.push_back(std::move(task));
    }
    added = std::move(out);
    return {};
  });
  if (!r) return fail(r.error());
  return added;
}

Result<std::optional<Task>> SqliteTaskStore::update_task(std::string_view id,
                                                         const TaskChange& change) {
  std::optional<Task> updated;
  auto r = db_.write([&](Db& db) -> Result<void> {
    // Each field is replaced only when given (NULL keeps the stored value).
    auto stmt = db.prepare(
        "UPDATE tasks SET content = coalesce(?2, content), status = coalesce(?3, status),"
        " sort_order = coalesce(?4, sort_order), updated_at = ?5 WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    // A NULL parameter makes coalesce keep the stored column.
    if (change.content)
      stmt->bind(2, *change.content);
    else
      stmt->bind_null(2);
    if (change.status)
      stmt->bind(3, *change.status);
    else
      stmt->bind_null(3);
    if (change.sort_order)
      stmt->bind(4, *change.sort_order);
    else
      stmt->bind_null(4);
    // updated_at changes on every matching update, even if no value differs.
    stmt->bind(5, now_ms());
    if (auto run = stmt->run(); !run) return run;
    // No row matched, so the id is unknown and updated stays empty.
    if (db.changes() == 0) return {};
    // Re-reads the row to return every field, including the unchanged ones.
    auto found = find_task(db, id);
    if (!found) return fail(found.error());
    updated = std::move(*found);
    return {};
  });
  if (!r) return fail(r.error());
  return updated;
}

Result<std::vector<Task>> SqliteTaskStore::list_tasks(const std::optional<std::string>& group_id,
                                                      const std::optional<std::string>& status) {
  std::vector<Task> tasks;
  auto r = db_.read([&](Db& db) -> Result<void> {
    // Within a group: sort order, then creation. Across groups the groups
    // keep their own creation order.
    auto stmt =
        db.prepare(std::string("SELECT ") + kTaskColumns +
                   " FROM tasks t JOIN task_groups g ON g.id = t.group_id"
                   " WHERE (?1 IS NULL OR t.group_id = ?1) AND (?2 IS NULL OR t.status = ?2)"
                   " ORDER BY g.seq, t.sort_order, t.seq");
    if (!stmt) return fail(stmt.error());
    // A NULL parameter makes its "IS NULL" test true, switching that filter off.
    if (group_id)
      stmt->bind(1, *group_id);
    else
      stmt->bind_null(1);
    if (status)
      stmt->bind(2, *status);
    else
      stmt->bind_null(2);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      // The join leaves out any task whose group row is gone.
      tasks.push_back(read_task(*stmt));
    }
  });
  if (!r) return fail(r.error());
  return tasks;
}

Result<std::optional<Task>> SqliteTaskStore::delete_task(std::string_view id) {
  std::optional<Task> deleted;
  auto r = db_.write([&](Db& db) -> Result<void> {
    // The row is read before deletion so the route can return it.
    auto found = find_task(db, id);
    if (!found) return fail(found.error());
    if (!*found) return {};
    auto stmt = db.prepare("DELETE FROM tasks WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    if (auto run = stmt->run(); !run) return run;
    deleted = std::move(*found);
    return {};
  });
  if (!r) return fail(r.error());
  return deleted;
}

}  // namespace korvo::backend
