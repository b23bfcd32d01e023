// The task service: task groups (a named todo list bound to a project's blob
// names) and their tasks, kept by TaskStore (SQLite, or PostgreSQL with
// --database).
//
//   POST   /v1/task-groups/list  {}                        -> {"groups": [group...]}
//   POST   /v1/task-groups       {name, blob_names?}       -> {"group": group}
//   DELETE /v1/task-groups/{id}                            -> {"deleted": true, "group": group}
//   POST   /v1/tasks/list        {group_id?, status?}      -> {"tasks": [task...], "count": n}
//   POST   /v1/tasks             {group_id, tasks: [...]}  -> {"tasks": [task...], "count": n}
//   PATCH  /v1/tasks/{id}        {content?, status?, sort_order?} -> {"task": task}
//   DELETE /v1/tasks/{id}                                  -> {"deleted": true, "task": task}
//
// A group shows its blob_count, not the names, so that listing stays small.
// Unknown ids answer 404; bad bodies 400 naming the first fault.
//
// Implementation notes: the {id} segment is taken from the raw request target
// and percent-decoded here, because the server decodes the path before
// routing ("a%2Fb" would otherwise look like two segments). A target whose
// rest is not exactly one segment names no task. Ids are only ever bound as
// statement parameters.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/routes.h"
#include "backend/task_store.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Maps seven JSON endpoints onto a TaskStore. Each handler takes its id from the raw target or its
// fields from the body, answers 400 on the first fault it finds, then calls one store method. A
// store error becomes a 500, and an empty optional from the store becomes a 404. Groups are
// serialized by group_json and tasks by to_json. Every check runs before the store is called, so a
// refused request writes nothing. install_task_routes opens or borrows one store and binds every
// handler to it; if opening fails, every route answers 503 instead. This limit caps the number of
// tasks one add request may carry.
constexpr size_t kMaxTasksPerAdd = 10000;
// Limit on a group name, counted in bytes rather than characters.
constexpr size_t kMaxNameBytes = 1000;
// Limit on a task's content in bytes (65536); a 70000-byte content is refused.
constexpr size_t kMaxContentBytes = 64 * 1024;

// Looks up the named logger on each call instead of caching it.
std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::tasks"); }

// Reports blob_names.size(), so duplicate names given at creation are each counted; task_count
// comes from the store.
json group_json(const TaskGroup& g) {
  return json{{"id", g.id},
              {"name", g.name},
              {"blob_count", g.blob_names.size()},
              {"created_at", g.created_at},
              {"task_count", g.task_count}};
}

// Shared response shape of listing and adding tasks; count is the number of tasks in this
// response.
json tasks_json(const std::vector<Task>& tasks) {
  json list = json::array();
  for (const auto& t : tasks) list.push_back(to_json(t));
  return json{{"tasks", std::move(list)}, {"count", tasks.size()}};
}

// Logs the store's message and also returns it to the client in the 500 body.
void storage_error(httplib::Response& res, const Error& error) {
  logger()->error("task storage: {}", error.message());
  send_json_error(res, 500, "task storage: " + error.message());
}

// Returns -1 for anything outside 0-9, a-f, A-F; id_segment treats -1 as a malformed escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The identifier after `prefix` in the raw target: exactly one non-empty,
// well-formed percent-encoded segment, decoded; nullopt otherwise.
std::optional<std::string> id_segment(const httplib::Request& req, std::string_view prefix) {
  std::string_view target = req.target;
  // Drops the query string, so "/v1/tasks/a%2Db?x=1" leaves the raw segment "a%2Db", which decodes
  // to "a-b".
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(prefix)) return std::nullopt;
  std::string_view raw = target.substr(prefix.size());
  // The slash check runs on the raw text, so "x/../id" is refused, while "%2F" decodes into a
  // slash inside the id, which then matches no stored id.
  if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      id.push_back(raw[i]);
      continue;
    }
    // An escape needs two more characters: "%2" and a trailing "%" yield nullopt.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoded bytes are kept as is, with no UTF-8 check; "%25" becomes "%", and "%FF" becomes the
    // single byte 0xFF, which the store then fails to find.
    id.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return id;
}

// Reads an optional member that must be a string when present. Writes a 400
// and gives false when it has another type.
bool optional_string(const json& body, const char* key, std::optional<std::string>& out,
                     httplib::Response& res, const std::string& where = "") {
  auto it = body.find(key);
  // A JSON null counts as absent, leaving out untouched.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    // `where` prefixes the message, e.g. "tasks[3]." gives "tasks[3].status must be a string".
    send_json_error(res, 400, where + key + " must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Status must be one of the names is_task_status accepts, case-sensitively: "Done" is refused.
bool optional_status(const json& body, std::optional<std::string>& out, httplib::Response& res,
                     const std::string& where = "", const char* key = "status") {
  if (!optional_string(body, key, out, res, where)) return false;
  if (out && !is_task_status(*out)) {
    send_json_error(res, 400,
                    where + key + " \"" + *out + "\" is not a task status: use " + kTaskStatuses);
    return false;
  }
  return true;
}

bool optional_sort_order(const json& body, std::optional<int64_t>& out, httplib::Response& res,
                         const std::string& where = "") {
  auto it = body.find("sort_order");
  if (it == body.end() || it->is_null()) return true;
  // nlohmann reports unsigned values as integers too, so signed values are taken here and unsigned
  // ones are range-checked below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  // A non-negative literal may be parsed as unsigned; 9223372036854775807 passes, while
  // 9223372036854775808 (2^63) falls through to the 400, as do floats like 1.5 and booleans.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  send_json_error(res, 400, where + "sort_order must be an integer from -2^63 to 2^63-1");
  return false;
}

// Texts are stored as text, which holds no NUL character in every engine.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Checks in order blank, then length, then NUL; the first failure writes the 400. The length check
// measures the untrimmed content.
bool content_ok(const std::string& content, httplib::Response& res, const std::string& where) {
  if (strings::trim(content).empty()) {
    send_json_error(res, 400, where + "content is required (a non-blank string)");
    return false;
  }
  if (content.size() > kMaxContentBytes) {
    send_json_error(
        res, 400, where + "content is longer than " + std::to_string(kMaxContentBytes) + " bytes");
    return false;
  }
  if (has_nul(content)) {
    send_json_error(res, 400, where + "content must not contain NUL characters");
    return false;
  }
  return true;
}

// When read_json_body yields nothing it returns nullopt without writing anything itself; a body
// that parses to an array or scalar gets the 400 here.
std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return std::nullopt;
  if (!body->is_object()) {
    send_json_error(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// The name must be a non-blank string of at most kMaxNameBytes with no NUL. It is stored
// untrimmed.
void create_group(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto name = body->find("name");
  if (name == body->end() || !name->is_string() ||
      strings::trim(name->get_ref<const std::string&>()).empty()) {
    send_json_error(res, 400, "name is required (a non-blank string)");
    return;
  }
  if (name->get_ref<const std::string&>().size() > kMaxNameBytes) {
    send_json_error(res, 400, "name is longer than " + std::to_string(kMaxNameBytes) + " bytes");
    return;
  }
  if (has_nul(name->get_ref<const std::string&>())) {
    send_json_error(res, 400, "name must not contain NUL characters");
    return;
  }
  std::vector<std::string> blob_names;
  // A missing or null blob_names means an empty list; any non-string element refuses the whole
  // request.
  if (auto blobs = body->find("blob_names"); blobs != body->end() && !blobs->is_null()) {
    if (!blobs->is_array()) {
      send_json_error(res, 400, "blob_names must be an array of strings");
      return;
    }
    blob_names.reserve(blobs->size());
    for (const auto& b : *blobs) {
      if (!b.is_string()) {
        send_json_error(res, 400, "blob_names must be an array of strings");
        return;
      }
      blob_names.push_back(b.get<std::string>());
    }
  }
  // The name is the body's own string, held by reference and still valid because body lives until
  // return.
  auto group = store.create_group(name->get_ref<const std::string&>(), blob_names);
  if (!group) return storage_error(res, group.error());
  logger()->info("created task group {} ({} blob names)", group->id, blob_names.size());
  send_json(res, 200, json{{"group", group_json(*group)}});
}

void list_groups(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  // The body must still be a JSON object even though no member of it is read.
  if (!object_body(req, res)) return;
  auto groups = store.list_groups();
  if (!groups) return storage_error(res, groups.error());
  json list = json::array();
  for (const auto& g : *groups) list.push_back(group_json(g));
  send_json(res, 200, json{{"groups", std::move(list)}, {"count", groups->size()}});
}

void delete_group(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto id = id_segment(req, "/v1/task-groups/");
  // A malformed target gets a 404 without echoing the id; an unknown decoded id gets one naming
  // it.
  if (!id) return send_json_error(res, 404, "task group not found");
  auto deleted = store.delete_group(*id);
  if (!deleted) return storage_error(res, deleted.error());
  if (!*deleted) return send_json_error(res, 404, "task group not found: " + *id);
  // The reported task_count is the one read before the deletion.
  logger()->info("deleted task group {} with {} tasks", *id, (*deleted)->task_count);
  send_json(res, 200, json{{"deleted", true}, {"group", group_json(**deleted)}});
}

void list_tasks(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  std::optional<std::string> group_id, status;
  if (!optional_string(*body, "group_id", group_id, res)) return;
  if (!optional_status(*body, status, res)) return;
  // An unknown group_id gives 404 rather than an empty list; without group_id, the listing spans
  // all groups.
  if (group_id) {
    auto exists = store.group_exists(*group_id);
    if (!exists) return storage_error(res, exists.error());
    if (!*exists) return send_json_error(res, 404, "task group not found: " + *group_id);
  }
  auto tasks = store.list_tasks(group_id, status);
  if (!tasks) return storage_error(res, tasks.error());
  send_json(res, 200, tasks_json(*tasks));
}

// The group's existence is checked by the store inside add_tasks, not here, so a bad batch for an
// unknown group still gets its 400.
void add_tasks(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto group_id = body->find("group_id");
  if (group_id == body->end() || !group_id->is_string() ||
      strings::trim(group_id->get_ref<const std::string&>()).empty()) {
    return send_json_error(res, 400, "group_id is required (a non-blank string)");
  }
  auto list = body->find("tasks");
  // A non-array and an empty array share the same message.
  if (list == body->end() || !list->is_array() || list->empty()) {
    return send_json_error(res, 400, "tasks is required (a non-empty array)");
  }
  // Checked before any item is parsed, so an oversized batch costs no per-item work.
  if (list->size() > kMaxTasksPerAdd) {
    return send_json_error(res, 400,
                           "too many tasks in one request: " + std::to_string(list->size()) +
                               ", limit " + std::to_string(kMaxTasksPerAdd));
  }
  std::vector<NewTask> tasks;
  tasks.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const json& item = (*list)[i];
    // Prefix for member faults, e.g. "tasks[1].content is required"; a non-object item uses
    // "tasks[1]" without the dot.
    const std::string where = "tasks[" + std::to_string(i) + "].";
    if (!item.is_object()) {
      return send_json_error(res, 400, "tasks[" + std::to_string(i) + "] must be an object");
    }
    NewTask task;
    auto content = item.find("content");
    if (content == item.end() || !content->is_string()) {
      return send_json_error(res, 400, where + "content is required (a non-blank string)");
    }
    task.content = content->get<std::string>();
    // Any bad item refuses the whole batch before the store is called, so nothing of it is stored.
    if (!content_ok(task.content, res, where)) return;
    if (!optional_status(item, task.status, res, where)) return;
    if (!optional_sort_order(item, task.sort_order, res, where)) return;
    tasks.push_back(std::move(task));
  }
  const std::string& gid = group_id->get_ref<const std::string&>();
  auto added = store.add_tasks(gid, tasks);
  if (!added) return storage_error(res, added.error());
  // The store gives an empty optional when the group does not exist; a group_id containing NUL is
  // not refused here and simply finds no group.
  if (!*added) return send_json_error(res, 404, "task group not found: " + gid);
  logger()->info("added {} tasks to group {}", (*added)->size(), gid);
  send_json(res, 200, tasks_json(**added));
}

void update_task(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto id = id_segment(req, "/v1/tasks/");
  if (!id) return send_json_error(res, 404, "task not found");
  // The body is validated before the id is looked up, so PATCH /v1/tasks/nope with {} gives 400,
  // not 404.
  auto body = object_body(req, res);
  if (!body) return;
  TaskChange change;
  if (!optional_string(*body, "content", change.content, res)) return;
  if (change.content && !content_ok(*change.content, res, "")) return;
  if (!optional_status(*body, change.status, res)) return;
  if (!optional_sort_order(*body, change.sort_order, res)) return;
  // Explicit nulls count as absent, so a body of only nulls is refused like {}.
  if (!change.content && !change.status && !change.sort_order) {
    return send_json_error(res, 400, "content, status, or sort_order is required");
  }
  auto updated = store.update_task(*id, change);
  if (!updated) return storage_error(res, updated.error());
  if (!*updated) return send_json_error(res, 404, "task not found: " + *id);
  send_json(res, 200, json{{"task", to_json(**updated)}});
}

// Same 404 split as delete_group; the response carries the task as stored before deletion.
void delete_task(TaskStore& store, const httplib::Request& req, httplib::Response& res) {
  auto id = id_segment(req, "/v1/tasks/");
  if (!id) return send_json_error(res, 404, "task not found");
  auto deleted = store.delete_task(*id);
  if (!deleted) return storage_error(res, deleted.error());
  if (!*deleted) return send_json_error(res, 404, "task not found: " + *id);
  send_json(res, 200, json{{"deleted", true}, {"task", to_json(**deleted)}});
}

}  // namespace

// Requires backend.tasks, when set, to outlive the server's handlers, since the store built from
// it does not own it.
void install_task_routes(httplib::Server& server, Backend& backend) {
  // The server's engine may hold the store; otherwise it lives in `db`.
  auto opened = backend.tasks ? Result<std::unique_ptr<TaskStore>>() : TaskStore::open(backend.db);
  if (!opened) {
    // Without its tables the service cannot work; every endpoint says why.
    std::string message = "task service unavailable: " + opened.error().message();
    logger()->error("{}", message);
    // Registered on the same seven routes, so clients get the reason rather than a plain 404.
    auto unavailable = [message](const httplib::Request&, httplib::Response& res) {
      send_json_error(res, 503, message);
    };
    server.Post("/v1/task-groups/list", unavailable);
    server.Post("/v1/task-groups", unavailable);
    // The captured group in these patterns is not used; handlers re-read the id from req.target
    // through id_segment.
    server.Delete(R"(/v1/task-groups/(.+))", unavailable);
    server.Post("/v1/tasks/list", unavailable);
    server.Post("/v1/tasks", unavailable);
    server.Patch(R"(/v1/tasks/(.+))", unavailable);
    server.Delete(R"(/v1/tasks/(.+))", unavailable);
    return;
  }
  // The store lives as long as the handlers that share it.
  std::shared_ptr<TaskStore> store =
      backend.tasks ? std::shared_ptr<TaskStore>(std::shared_ptr<TaskStore>(), backend.tasks)
                    : std::shared_ptr<TaskStore>(std::move(*opened));
  // Wraps a plain handler function in a closure holding its own copy of the shared store pointer.
  auto route = [store](void (*fn)(TaskStore&, const httplib::Request&, httplib::Response&)) {
    return
        [store, fn](const httplib::Request& req, httplib::Response& res) { fn(*store, req, res); };
  };
  server.Post("/v1/task-groups/list", route(list_groups));
  server.Post("/v1/task-groups", route(create_group));
  server.Delete(R"(/v1/task-groups/(.+))", route(delete_group));
  server.Post("/v1/tasks/list", route(list_tasks));
  server.Post("/v1/tasks", route(add_tasks));
  server.Patch(R"(/v1/tasks/(.+))", route(update_task));
  server.Delete(R"(/v1/tasks/(.+))", route(delete_task));
}

}  // namespace korvo::backend
