// The task_group, task, plan and ask_project tools against a scripted
// loopback backend: argument checks (which never send a request), the request
// each action sends, and the texts of success and failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/test_server.h"
#include "testing/temp_dir.h"
#include "tools/ask_project.h"
#include "tools/plan.h"
#include "tools/task.h"
#include "tools/task_group.h"

namespace korvo::tools {
namespace {

using http::testing::answer;
using http::testing::TestServer;
using nlohmann::json;

// Points a Config at this test's loopback server with fixed values; the token "tok" is what the
// request test later expects back as the header "Bearer tok".
std::shared_ptr<const Config> config_for(const std::string& base_url) {
  auto config = std::make_shared<Config>();
  config->base_url = base_url;
  config->token = "tok";
  config->container_tag = "configured";
  return config;
}

// Runs one tool by name with JSON arguments, as the dispatcher would.
std::string run(const std::string& tool, const json& arguments,
                const std::shared_ptr<const Config>& config) {
  // Unwraps a decoded argument struct; a decode failure is recorded with its message as a nonfatal
  // test failure, so the case that produced it can be found.
  auto decoded = [&](auto result) {
    if (!result) ADD_FAILURE() << "arguments do not decode: " << result.error().message();
    return *result;
  };
  // Selects the tool by name the same way for every test, so a case table only names the tool and
  // gives its JSON arguments.
  if (tool == "task_group")
    return TaskGroupTool::execute(decoded(TaskGroupArgs::from_json(arguments)), config);
  if (tool == "task") return TaskTool::execute(decoded(TaskArgs::from_json(arguments)), config);
  if (tool == "plan") return PlanTool::execute(decoded(PlanArgs::from_json(arguments)), config);
  if (tool == "ask_project") {
    return AskProjectTool::execute(decoded(AskProjectArgs::from_json(arguments)), config);
  }
  // An unknown name fails the test, and the empty string returned then matches no expected text
  // either.
  ADD_FAILURE() << "unknown tool " << tool;
  return "";
}

// Each test gets its own server and so its own record of received requests. server_ is declared
// before config_, so it is constructed first and its url() is ready when config_ is initialized.
class TaskToolsTest : public ::testing::Test {
 protected:
  TestServer server_;
  std::shared_ptr<const Config> config_ = config_for(server_.url());
};

TEST_F(TaskToolsTest, ChecksAnswerWithoutSendingAnything) {
  // The file gives ask_project a path that exists but is not a directory, so the last case reaches
  // that check rather than a missing-path one.
  TempDir dir("task-tools");
  const std::filesystem::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  struct Case {
    const char* tool;
    json args;
    std::string want;
  };
  // Every case fails in argument checking. Strings of only spaces, tabs or a newline count as
  // absent, but action names are matched exactly: "Create" and " list" are unknown, and the error
  // echoes the action unchanged, leading space included. A task list is refused if any entry lacks
  // content, status_filter alone does not satisfy update, and the Windows-style path comes back in
  // the message with forward slashes.
  const Case cases[] = {
      {"task_group", json::object(), "Error: action is required"},
      {"task_group", {{"action", " \t"}}, "Error: action is required"},
      {"task_group", {{"action", "create"}}, "Error: name is required"},
      {"task_group", {{"action", "create"}, {"name", "  "}}, "Error: name is required"},
      {"task_group", {{"action", "delete"}, {"group_id", "  "}}, "Error: group_id is required"},
      {"task_group", {{"action", "Create"}, {"name", "n"}}, "Error: unknown action: Create"},
      {"task_group", {{"action", " list"}}, "Error: unknown action:  list"},
      {"task", {{"action", "Add"}}, "Error: unknown action: Add"},
      {"task", {{"action", "archive"}}, "Error: unknown action: archive"},
      {"task", {{"action", "add"}, {"tasks", {{{"content", "x"}}}}}, "Error: group_id is required"},
      {"task", {{"action", "add"}, {"group_id", "g"}}, "Error: tasks is required"},
      {"task",
       {{"action", "add"}, {"group_id", "g"}, {"tasks", json::array()}},
       "Error: tasks is required"},
      {"task",
       {{"action", "add"}, {"group_id", "g"}, {"tasks", {{{"content", "   "}}}}},
       "Error: tasks[].content is required"},
      {"task",
       {{"action", "add"},
        {"group_id", "g"},
        {"tasks", {{{"content", "ok"}}, {{"status", "done"}}}}},
       "Error: tasks[].content is required"},
      {"task", {{"action", "update"}, {"content", "x"}}, "Error: task_id is required"},
      {"task",
       {{"action", "update"}, {"task_id", "t"}, {"status_filter", "done"}},
       "Error: content, status, or sort_order is required"},
      {"task", {{"action", "delete"}, {"task_id", ""}}, "Error: task_id is required"},
      {"plan", {{"project_root_path", "/"}}, "Error: requirement is required"},
      {"plan", {{"requirement", "x"}}, "Error: project_root_path is required"},
      {"plan",
       {{"requirement", "x"}, {"project_root_path", " "}},
       "Error: project_root_path is required"},
      {"plan",
       {{"requirement", "x"}, {"project_root_path", "C:\\no\\such\\dir"}},
       "Error: Project path does not exist: C:/no/such/dir"},
      {"ask_project", {{"question", "\n"}}, "Error: question is required"},
      {"ask_project",
       {{"question", "q"}, {"project_root_path", file.string()}},
       "Error: Project path is not a directory: " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + std::string(" ") + c.args.dump());
    EXPECT_EQ(run(c.tool, c.args, config_), c.want);
  }
  // Checked once after all cases: none of the refused calls reached the server.
  EXPECT_TRUE(server_.received().empty());
}

// Every route answers {"ok":true,"a":[1]}, and the expected text is its pretty form: two-space
// indent with keys in sorted order, so "a" comes before "ok".
TEST_F(TaskToolsTest, EachActionSendsItsRequestAndShowsThePrettyAnswer) {
  // Two routes are registered in decoded form while the delete cases expect percent-encoded
  // targets, so an id holding a slash or ".." reaches the server as a single encoded path segment.
  for (const char* path : {"/v1/task-groups", "/v1/task-groups/list", "/v1/task-groups/a/b",
                           "/v1/tasks", "/v1/tasks/list", "/v1/tasks/t-1", "/v1/tasks/.."}) {
    server_.reply(path, answer(200, R"({"ok":true,"a":[1]})"));
  }
  struct Case {
    const char* tool;
    json args;
    const char* method;
    const char* target;
    const char* body;
  };
  // Strings are sent as given: " Sprint " is not trimmed, and an update sends content "" because
  // only presence is checked there. An absent blob_names becomes an empty array, fields the action
  // does not use (name for list, status for task list) are dropped, and status_filter is sent as
  // "status". Bodies are compared byte for byte, so key order matters.
  const Case cases[] = {
      {"task_group",
       {{"action", "create"}, {"name", "Sprint"}},
       "POST",
       "/v1/task-groups",
       R"({"name":"Sprint","blob_names":[]})"},
      {"task_group",
       {{"action", "create"}, {"name", " Sprint "}, {"blob_names", {"b1"}}},
       "POST",
       "/v1/task-groups",
       R"({"name":" Sprint ","blob_names":["b1"]})"},
      {"task_group",
       {{"action", "list"}, {"name", "ignored"}},
       "POST",
       "/v1/task-groups/list",
       "{}"},
      {"task_group",
       {{"action", "delete"}, {"group_id", "a/b"}},
       "DELETE",
       "/v1/task-groups/a%2Fb",
       ""},
      {"task",
       {{"action", "add"},
        {"group_id", "g"},
        {"tasks",
         {{{"content", "one"}}, {{"content", "two"}, {"status", "done"}, {"sort_order", -2}}}}},
       "POST",
       "/v1/tasks",
       R"({"group_id":"g","tasks":[{"content":"one"},{"content":"two","status":"done","sort_order":-2}]})"},
      {"task",
       {{"action", "update"}, {"task_id", "t-1"}, {"sort_order", 0}},
       "PATCH",
       "/v1/tasks/t-1",
       R"({"sort_order":0})"},
      {"task",
       {{"action", "update"}, {"task_id", "t-1"}, {"content", ""}},
       "PATCH",
       "/v1/tasks/t-1",
       R"({"content":""})"},
      {"task",
       {{"action", "update"}, {"task_id", "t-1"}, {"status", "done"}, {"content", "c"}},
       "PATCH",
       "/v1/tasks/t-1",
       R"({"content":"c","status":"done"})"},
      {"task", {{"action", "list"}, {"status", "done"}}, "POST", "/v1/tasks/list", "{}"},
      {"task",
       {{"action", "list"}, {"group_id", "g"}, {"status_filter", "pending"}},
       "POST",
       "/v1/tasks/list",
       R"({"group_id":"g","status":"pending"})"},
      {"task", {{"action", "delete"}, {"task_id", ".."}}, "DELETE", "/v1/tasks/%2E%2E", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + std::string(" ") + c.args.dump());
    // The count taken before the call lets each case assert that it added exactly one request.
    size_t before = server_.received().size();
    EXPECT_EQ(run(c.tool, c.args, config_), "{\n  \"a\": [\n    1\n  ],\n  \"ok\": true\n}");
    auto received = server_.received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().method, c.method);
    EXPECT_EQ(received.back().target, c.target);
    EXPECT_EQ(received.back().body, c.body);
    EXPECT_EQ(received.back().header("Authorization"), "Bearer tok");
  }
}

// A 404 surfaces as the path, the status line and the raw body of the answer; a 200 whose body is
// not JSON surfaces the JSON library's parse error text after the "Error: " prefix.
TEST_F(TaskToolsTest, FailuresShowTheInnermostMessage) {
  server_.reply("/v1/tasks/x", answer(404, R"({"error":"task not found: x"})"));
  EXPECT_EQ(run("task", {{"action", "delete"}, {"task_id", "x"}}, config_),
            R"(Error: request /v1/tasks/x failed (404 Not Found): {"error":"task not found: x"})");
  server_.reply("/v1/task-groups/list", answer(200, "not json"));
  EXPECT_THAT(run("task_group", {{"action", "list"}}, config_),
              ::testing::StartsWith("Error: [json.exception.parse_error"));
}

}  // namespace
}  // namespace korvo::tools
