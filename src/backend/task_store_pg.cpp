// The task service on PostgreSQL. Creation order is the bigserial seq
// column. Adding tasks locks the group's row, so that two processes adding
// to one group at once place their tasks one after the other; deleting a
// group locks it too, so tasks are never added to a group being deleted.
#include <chrono>
#include <limits>

#include "backend/task_store.h"
#include "base/uuid.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Column order here is the order read_task reads by index, from 0 for id to 6 for updated_at. The
// UPDATE and DELETE statements append this list after RETURNING, so reordering it means reordering
// read_task too.
constexpr const char* kTaskColumns =
    "t.id, t.group_id, t.content, t.status, t.sort_order, t.created_at, t.updated_at";

// The trailing subquery is column 4, the group's current task count, which read_group stores as
// task_count. Callers append either an ORDER BY or a WHERE on g.id.
constexpr const char* kGroupSelect =
    "SELECT g.id, g.name, g.blob_names, g.created_at,"
    " (SELECT count(*) FROM tasks t WHERE t.group_id = g.id) FROM task_groups g";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads one row laid out as kTaskColumns. The brace order follows Task's fields, so a column added
// to either must be added to both at the same index.
Task read_task(const PgResult& r, int row) {
  return Task{r.text(row, 0),  r.text(row, 1),  r.text(row, 2), r.text(row, 3),
              r.int64(row, 4), r.int64(row, 5), r.int64(row, 6)};
}

// blob_names is stored as JSON text. A row whose text does not parse as an array of strings fails
// the whole read, with the group id in the message.
Result<TaskGroup> read_group(const PgResult& r, int row) {
  TaskGroup g;
  g.id = r.text(row, 0);
  g.name = r.text(row, 1);
  try {
    g.blob_names = json::parse(r.text(row, 2)).get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return fail("task group " + g.id + ": stored blob names do not decode: " + e.what());
  }
  g.created_at = r.int64(row, 3);
  g.task_count = r.int64(row, 4);
  return g;
}

class PgTaskStore final : public TaskStore {
 public:
  explicit PgTaskStore(PgPool& pool) : pool_(pool) {}

  Result<TaskGroup> create_group(std::string_view name,
                                 const std::vector<std::string>& blob_names) override {
    // The id and timestamp are made before the write, so the returned group matches the inserted
    // row. A new group starts with zero tasks.
    TaskGroup group{new_uuid_v4(), std::string(name), blob_names, now_ms(), 0};
    auto r = pool_.write([&](PgConn& conn) -> Result<void> {
      // Blob names are stored as compact JSON. With error_handler_t::replace, bytes that are not
      // valid UTF-8 become U+FFFD instead of throwing during dump.
      auto row = conn.query(
          "INSERT INTO task_groups(id, name, blob_names, created_at) VALUES($1, $2, $3, $4)",
          {group.id, group.name,
           json(group.blob_names).dump(-1, ' ', false, json::error_handler_t::replace),
           group.created_at});
      if (!row) return fail(row.error());
      return {};
    });
    if (!r) return fail(r.error());
    return group;
  }

  Result<std::vector<TaskGroup>> list_groups() override {
    std::vector<TaskGroup> groups;
    auto r = pool_.read([&](PgConn& conn) -> Result<void> {
      // Cleared first so the vector holds only the rows from the run of the callback that
      // returned, should the pool call it more than once.
      groups.clear();
      auto rows = conn.query(std::string(kGroupSelect) + " ORDER BY g.seq");
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) {
        auto group = read_group(*rows, i);
        if (!group) return fail(group.error());
        groups.push_back(std::move(*group));
      }
      return {};
    });
    if (!r) return fail(r.error());
    return groups;
  }

  Result<std::optional<TaskGroup>> delete_group(std::string_view id) override {
    std::optional<TaskGroup> deleted;
    // An id that pg_text_ok rejects gets the not-found result with no query sent.
    if (!pg_text_ok(id)) return deleted;
    auto r = pool_.write([&](PgConn& conn) -> Result<void> {
      deleted.reset();
      // The row lock makes a concurrent add_tasks, which locks the same row, wait until this
      // transaction ends. It then sees the group gone and adds nothing.
      auto locked = conn.query("SELECT 1 FROM task_groups WHERE id = $1 FOR UPDATE", {id});
      if (!locked) return fail(locked.error());
      if (locked->rows() == 0) return {};
      // Read after locking, so task_count is the count at deletion time, which is the value
      // returned to the caller.
      auto rows = conn.query(std::string(kGroupSelect) + " WHERE g.id = $1", {id});
      if (!rows) return fail(rows.error());
      if (rows->rows() == 0) return {};
      auto group = read_group(*rows, 0);
      if (!group) return fail(group.error());
      // Tasks are deleted first, then the group row, both in this one transaction, so either both
      // deletions commit or neither does.
      for (const char* sql :
           {"DELETE FROM tasks WHERE group_id = $1", "DELETE FROM task_groups WHERE id = $1"}) {
        auto done = conn.query(sql, {id});
        if (!done) return fail(done.error());
      }
      deleted = std::move(*group);
      return {};
    });
    if (!r) return fail(r.error());
    return deleted;
  }

  Result<bool> group_exists(std::string_view id) override {
    bool exists = false;
    if (!pg_text_ok(id)) return exists;
    auto r = pool_.read([&](PgConn& conn) -> Result<void> {
      auto rows = conn.query("SELECT 1 FROM task_groups WHERE id = $1", {id});
      if (!rows) return fail(rows.error());
      exists = rows->rows() > 0;
      return {};
    });
    if (!r) return fail(r.error());
    return exists;
  }

  Result<std::optional<std::vector<Task>>> add_tasks(std::string_view group_id,
                                                     const std::vector<NewTask>& tasks) override {
    std::optional<std::vector<Task>> added;
    if (!pg_text_ok(group_id)) return added;
    auto r = pool_.write([&](PgConn& conn) -> Result<void> {
      added.reset();
      // Locking the group row serialises concurrent adders. The second waits here and then reads a
      // max that includes the first one's tasks, so their unsorted tasks do not take the same
      // order numbers.
      auto group = conn.query("SELECT 1 FROM task_groups WHERE id = $1 FOR UPDATE", {group_id});
      if (!group) return fail(group.error());
      if (group->rows() == 0) return {};
      // coalesce gives 0 for a group with no tasks, so its first task without a sort order gets 1.
      // With stored orders 2 and -5, the next such task gets 3.
      auto highest = conn.query(
          "SELECT coalesce(max(sort_order), 0) FROM tasks WHERE group_id = $1", {group_id});
      if (!highest) return fail(highest.error());
      int64_t last = highest->int64(0, 0);
      std::vector<Task> out;
      out.reserve(tasks.size());
      // One timestamp for the whole batch: every task gets the same created_at and updated_at ($6
      // twice), and their creation order comes from the seq column.
      const int64_t now = now_ms();
      for (const auto& t : tasks) {
        Task task = make_task(t, group_id, last, now);
        auto inserted = conn.query(
            "INSERT INTO tasks(id, group_id, content, status, sort_order, created_at, updated_at)"
            " VALUES($1, $2, $3, $4, $5, $6, $6)",
            {task.id, task.group_id, task.content, task.status, task.sort_order, now});
        if (!inserted) return fail(inserted.error());
        out.push_back(std::move(task));
      }
      added = std::move(out);
      return {};
    });
    if (!r) return fail(r.error());
    return added;
  }

  Result<std::optional<Task>> update_task(std::string_view id, const TaskChange& change) override {
    std::optional<Task> updated;
    if (!pg_text_ok(id)) return updated;
    // A single UPDATE with RETURNING both changes the row and reads it back. A missing id simply
    // returns no row.
    auto r = pool_.write([&](PgConn& conn) -> Result<void> {
      updated.reset();
      // Each field is replaced only when given (NULL keeps the stored value).
      auto rows = conn.query(
          std::string("UPDATE tasks t SET content = coalesce($2, t.content),"
                      " status = coalesce($3, t.status),"
                      " sort_order = coalesce($4::bigint, t.sort_order), updated_at = $5"
                      " WHERE t.id = $1 RETURNING ") +
              kTaskColumns,
          {id, change.content, change.status,
           change.sort_order ? PgParam(*change.sort_order) : PgParam(std::nullopt), now_ms()});
      if (!rows) return fail(rows.error());
      if (rows->rows() > 0) updated = read_task(*rows, 0);
      return {};
    });
    if (!r) return fail(r.error());
    return updated;
  }

  Result<std::vector<Task>> list_tasks(const std::optional<std::string>& group_id,
                                       const std::optional<std::string>& status) override {
    std::vector<Task> tasks;
    // A filter value that pg_text_ok rejects yields an empty list with no query sent.
    if ((group_id && !pg_text_ok(*group_id)) || (status && !pg_text_ok(*status))) return tasks;
    auto r = pool_.read([&](PgConn& conn) -> Result<void> {
      tasks.clear();
      // Within a group: sort order, then creation. Across groups the groups
      // keep their own creation order.
      auto rows = conn.query(std::string("SELECT ") + kTaskColumns +
                                 " FROM tasks t JOIN task_groups g ON g.id = t.group_id"
                                 " WHERE ($1::text IS NULL OR t.group_id = $1)"
                                 " AND ($2::text IS NULL OR t.status = $2)"
                                 " ORDER BY g.seq, t.sort_order, t.seq",
                             {group_id, status});
      if (!rows) return fail(rows.error());
      for (int i = 0; i < rows->rows(); ++i) tasks.push_back(read_task(*rows, i));
      return {};
    });
    if (!r) return fail(r.error());
    return tasks;
  }

  Result<std::optional<Task>> delete_task(std::string_view id) override {
    std::optional<Task> deleted;
    if (!pg_text_ok(id)) return deleted;
    auto r = pool_.write([&](PgConn& conn) -> Result<void> {
      deleted.reset();
      // Deletes the row and reads it back in one statement, so the returned task is the row as it
      // was when deleted.
      auto rows = conn.query(
          std::string("DELETE FROM tasks t WHERE t.id = $1 RETURNING ") + kTaskColumns, {id});
      if (!rows) return fail(rows.error());
      if (rows->rows() > 0) deleted = read_task(*rows, 0);
      return {};
    });
    if (!r) return fail(r.error());
    return deleted;
  }

 private:
  PgPool& pool_;
};

}  // namespace

// Only wraps the pool. Unlike the SQLite open, it creates no tables and has no error result.
std::unique_ptr<TaskStore> TaskStore::open(PgPool& pool) {
  return std::make_unique<PgTaskStore>(pool);
}

}  // namespace korvo::backend
