// The task service over real loopback HTTP with a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/pg_test_support.h"
#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RunningServer;
using testing::TempDir;
using json = nlohmann::json;

// Every case runs on both storage engines.
class TaskRoutesTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // Runs every case against a live loopback server once per engine, SQLite and PostgreSQL, with
  // PostgreSQL cases gated on KORVO_REQUIRE_POSTGRES. Each test gets a fresh temp dir, database
  // and server from the fixture. send passes targets unencoded, so percent escapes and odd bytes
  // reach the server as written. The helpers create_group, add and contents check for 200 and
  // return ids or contents in response order, and the tests compare those against the expected
  // ordering and error substrings.
  void SetUp() override {
    if (GetParam() == testing::Engine::kPostgres) KORVO_REQUIRE_POSTGRES();
  }
  // Sends one request with a raw target (no client-side encoding).
  std::pair<int, json> send(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    auto client = server_.client();
    // Without this the client would re-encode escapes such as "%2D" and the raw-target tests would
    // test nothing.
    client->set_url_encode(false);
    // Any other method falls through to GET; DELETE is sent without a body.
    httplib::Result res = method == "POST"     ? client->Post(target, body, "application/json")
                          : method == "PATCH"  ? client->Patch(target, body, "application/json")
                          : method == "DELETE" ? client->Delete(target)
                                               : client->Get(target);
    // A transport failure is reported as status -1 with a null body.
    if (!res) return {-1, nullptr};
    // Parsing without exceptions turns a non-JSON reply into a discarded value instead of
    // throwing.
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  std::string create_group(const std::string& name) {
    auto [status, body] = send("POST", "/v1/task-groups", json{{"name", name}}.dump());
    EXPECT_EQ(status, 200) << body;
    // EXPECT rather than ASSERT, so a failed creation lets the test continue to its later checks.
    return body["group"]["id"].get<std::string>();
  }
  std::vector<std::string> add(const std::string& group, const json& tasks) {
    auto [status, body] =
        send("POST", "/v1/tasks", json{{"group_id", group}, {"tasks", tasks}}.dump());
    EXPECT_EQ(status, 200) << body;
    std::vector<std::string> ids;
    for (const auto& t : body["tasks"]) ids.push_back(t["id"]);
    return ids;
  }
  // The filter is sent as the list body; {} lists every group's tasks.
  std::vector<std::string> contents(const json& filter) {
    auto [status, body] = send("POST", "/v1/tasks/list", filter.dump());
    EXPECT_EQ(status, 200) << body;
    std::vector<std::string> out;
    for (const auto& t : body["tasks"]) out.push_back(t["content"]);
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the server stops before its
  // database and directory go away.
  TempDir dir_;
  testing::TestDatabase database_{GetParam()};
  RunningServer server_{dir_.path(), FrontLimits{}, false, database_.url()};
};

TEST_P(TaskRoutesTest, GroupAndTaskLifecycle) {
  auto [status, created] =
      send("POST", "/v1/task-groups", R"({"name":"Release 2","blob_names":["b1","b2","b3"]})");
  ASSERT_EQ(status, 200) << created;
  const std::string group = created["group"]["id"];
  EXPECT_EQ(created["group"]["name"], "Release 2");
  EXPECT_EQ(created["group"]["blob_count"], 3);

  // In an empty group the highest order starts at 0, so "write code" gets 1, "review" gets 2, and
  // "first" keeps its explicit -1.
  auto ids = add(group, json::array({{{"content", "write code"}},
                                     {{"content", "review"}, {"status", "in_progress"}},
                                     {{"content", "first"}, {"sort_order", -1}}}));
  ASSERT_EQ(ids.size(), 3u);
  // Listed by sort order: -1, 1, 2.
  EXPECT_THAT(contents(json{{"group_id", group}}), ElementsAre("first", "write code", "review"));
  // With no group_id the status filter spans all groups.
  EXPECT_THAT(contents(json{{"status", "in_progress"}}), ElementsAre("review"));

  auto [patched, task] =
      send("PATCH", "/v1/tasks/" + ids[0], R"({"status":"done","sort_order":10})");
  ASSERT_EQ(patched, 200) << task;
  EXPECT_EQ(task["task"]["status"], "done");
  EXPECT_EQ(task["task"]["content"], "write code");
  // Patching sort_order to 10 moves "write code" behind "review" at 2.
  EXPECT_THAT(contents(json{{"group_id", group}}), ElementsAre("first", "review", "write code"));

  auto [listed, groups] = send("POST", "/v1/task-groups/list", "{}");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["task_count"], 3);

  EXPECT_EQ(send("DELETE", "/v1/tasks/" + ids[2]).first, 200);
  // A second delete of the same id finds nothing.
  EXPECT_EQ(send("DELETE", "/v1/tasks/" + ids[2]).first, 404);
  auto [deleted, gone] = send("DELETE", "/v1/task-groups/" + group);
  ASSERT_EQ(deleted, 200) << gone;
  // The deleted group reports its two remaining tasks, counted before the deletion.
  EXPECT_EQ(gone["group"]["task_count"], 2);
  // Deleting the group removed its tasks too.
  EXPECT_TRUE(contents(json::object()).empty());
  EXPECT_EQ(send("PATCH", "/v1/tasks/" + ids[1], R"({"content":"x"})").first, 404);
}

// Each case checks the status and a substring of the error. The last check confirms that no
// refused request stored anything.
TEST_P(TaskRoutesTest, BadBodiesAreRefusedWithTheirFault) {
  const std::string group = create_group("g");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/v1/task-groups", "[]", 400, "JSON object"},
      {"POST", "/v1/task-groups", "{}", 400, "name is required"},
      {"POST", "/v1/task-groups", R"({"name":"  "})", 400, "name is required"},
      {"POST", "/v1/task-groups", R"({"name":"n","blob_names":[1]})", 400, "blob_names"},
      {"POST", "/v1/task-groups", R"({"name":"n","blob_names":"b"})", 400, "blob_names"},
      {"POST", "/v1/tasks", R"({"tasks":[{"content":"x"}]})", 400, "group_id is required"},
      {"POST", "/v1/tasks", json{{"group_id", group}}.dump(), 400, "tasks is required"},
      {"POST", "/v1/tasks", json{{"group_id", group}, {"tasks", json::array()}}.dump(), 400,
       "tasks is required"},
      {"POST", "/v1/tasks", json{{"group_id", group}, {"tasks", {"x"}}}.dump(), 400,
       "tasks[0] must be an object"},
      {"POST", "/v1/tasks",
       json{{"group_id", group}, {"tasks", {{{"content", "a"}}, {{"content", " "}}}}}.dump(), 400,
       "tasks[1].content is required"},
      {"POST", "/v1/tasks",
       json{{"group_id", group}, {"tasks", {{{"content", "a"}, {"status", "Done"}}}}}.dump(), 400,
       "tasks[0].status \"Done\" is not a task status"},
      {"POST", "/v1/tasks",
       json{{"group_id", group}, {"tasks", {{{"content", "a"}, {"sort_order", 1.5}}}}}.dump(), 400,
       "tasks[0].sort_order must be an integer"},
      {"POST", "/v1/tasks",
       R"({"group_id":")" + group +
           R"(","tasks":[{"content":"a","sort_order":9223372036854775808}]})",
       400, "sort_order must be an integer"},
      {"POST", "/v1/tasks",
       json{{"group_id", group}, {"tasks", {{{"content", std::string(70000, 'x')}}}}}.dump(), 400,
       "longer than"},
      {"POST", "/v1/tasks", R"({"group_id":"nope","tasks":[{"content":"a"}]})", 404,
       "task group not found: nope"},
      {"POST", "/v1/tasks/list", R"({"group_id":"nope"})", 404, "task group not found"},
      {"POST", "/v1/tasks/list", R"({"status":"finished"})", 400, "not a task status"},
      {"POST", "/v1/tasks/list", R"({"group_id":5})", 400, "group_id must be a string"},
      {"PATCH", "/v1/tasks/nope", "{}", 400, "content, status, or sort_order is required"},
      {"PATCH", "/v1/tasks/nope", R"({"content":""})", 400, "content is required"},
      {"PATCH", "/v1/tasks/nope", R"({"status":""})", 400, "not a task status"},
      {"PATCH", "/v1/tasks/nope", R"({"status":"done"})", 404, "task not found: nope"},
      {"DELETE", "/v1/task-groups/nope", "", 404, "task group not found: nope"},
      // No engine stores NUL in text; an id with NUL or bad UTF-8 names nothing.
      {"POST", "/v1/task-groups", R"({"name":"a\u0000b"})", 400,
       "name must not contain NUL characters"},
      {"POST", "/v1/tasks",
       json{{"group_id", group}, {"tasks", {{{"content", std::string("a\0b", 3)}}}}}.dump(), 400,
       "tasks[0].content must not contain NUL characters"},
      {"PATCH", "/v1/tasks/nope", R"({"content":"\u0000"})", 400,
       "content must not contain NUL characters"},
      {"POST", "/v1/tasks", R"({"group_id":"g\u0000","tasks":[{"content":"a"}]})", 404,
       "task group not found"},
      {"PATCH", "/v1/tasks/%00", R"({"status":"done"})", 404, "task not found"},
      {"PATCH", "/v1/tasks/%FF%FE", R"({"status":"done"})", 404, "task not found"},
      {"DELETE", "/v1/tasks/%C3%28", "", 404, "task not found"},
      {"DELETE", "/v1/task-groups/%FF", "", 404, "task group not found"},
  };
  for (const auto& c : cases) {
    // The body is cut to 200 characters because one case carries 70000 bytes.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 200));
    auto [status, body] = send(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.error));
  }
  // Nothing of the refused requests was stored.
  EXPECT_TRUE(contents(json::object()).empty());
}

// Each target decodes to nothing or to a string other than the stored id, so both PATCH and DELETE
// must answer 404 and leave the task intact.
TEST_P(TaskRoutesTest, IdentifiersNeverReachAnotherTask) {
  const std::string group = create_group("g");
  auto ids = add(group, json::array({{{"content", "keep"}}}));
  const std::string& id = ids[0];
  // Each target names no task: it must not touch the stored one.
  const std::string targets[] = {
      "/v1/tasks/" + id + "%2F..",
      "/v1/tasks/..%2F" + id,
      "/v1/tasks/x/../" + id,
      "/v1/tasks/%2E%2E",
      "/v1/tasks/" + id + "%3Fx",
      "/v1/tasks/" + id + "%23",
      "/v1/tasks/%C3%A9" + id,
      "/v1/tasks/" + id.substr(1),
      "/v1/tasks/%25",
      "/v1/tasks/%zz",
      "/v1/tasks/%2",
      "/v1/tasks/%00" + id,
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(send("PATCH", target, R"({"content":"changed"})").first, 404);
    EXPECT_EQ(send("DELETE", target).first, 404);
  }
  // The task still has its original content after every attempt.
  EXPECT_THAT(contents(json{{"group_id", group}}), ElementsAre("keep"));
  // The same id percent-encoded names the task.
  std::string encoded;
  // Escaping each hyphen of the UUID as "%2D" decodes back to the exact id, so this target must
  // reach the task.
  for (char c : id) encoded += c == '-' ? std::string("%2D") : std::string(1, c);
  EXPECT_EQ(send("PATCH", "/v1/tasks/" + encoded, R"({"content":"changed"})").first, 200);
  EXPECT_THAT(contents(json{{"group_id", group}}), ElementsAre("changed"));
}

// kMaxTasksPerAdd tasks are accepted; one more is refused whole.
TEST_P(TaskRoutesTest, LargeBatchesUpToTheLimit) {
  const std::string group = create_group("big");
  json tasks = json::array();
  for (int i = 0; i < 10000; ++i) tasks.push_back({{"content", "t" + std::to_string(i)}});
  auto ids = add(group, tasks);
  EXPECT_EQ(ids.size(), 10000u);
  tasks.push_back({{"content", "one too many"}});
  auto [status, body] =
      send("POST", "/v1/tasks", json{{"group_id", group}, {"tasks", tasks}}.dump());
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("too many tasks"));
  auto listed = contents(json{{"group_id", group}});
  // The refused batch added nothing.
  ASSERT_EQ(listed.size(), 10000u);
  EXPECT_EQ(listed.front(), "t0");
  // Appended tasks get orders 1 to 10000, so listing order follows insertion.
  EXPECT_EQ(listed.back(), "t9999");
}

// engine_name gives each instantiation a readable suffix.
INSTANTIATE_TEST_SUITE_P(Engines, TaskRoutesTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

}  // namespace
}  // namespace korvo::backend
