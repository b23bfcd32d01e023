// task_group, task, plan and ask_project end to end: korvod as an MCP server
// process, talking to a korvo-backend process over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "search_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvo::e2e::Backend;
using korvo::e2e::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// korvod in server mode with line framing over pipes; the session starts
// with initialize and must end with status 0.
class Korvod {
 public:
  // Process drops the inherited variables it clears and adds `env` on top, so the tests see only
  // the values they pass. The constructor sends initialize as request 1 before any test call; a
  // missing result is recorded as a failure but construction goes on.
  explicit Korvod(const std::string& base_url, std::map<std::string, std::string> env = {})
      : process_({KORVOD_PATH, "--base-url", base_url, "--token", korvo::e2e::kToken}, env) {
    auto init = request("initialize", {{"protocolVersion", "2024-11-05"},
                                       {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    EXPECT_TRUE(init.contains("result")) << init;
  }
  // Closing standard input is how the session ends. wait gives -1 if korvod had to be killed after
  // 120 s, which fails this check and prints the log.
  ~Korvod() {
    process_.close_stdin();
    int status = process_.wait(120s);
    EXPECT_EQ(status, 0) << log();
  }

  // Ids count up from 1. The next line of standard output is taken as the reply without comparing
  // its id, so each request must get exactly one line back before the next is sent.
  json request(const std::string& method, const json& params) {
    json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    process_.write(message.dump() + "\n");
    auto reply = process_.read_line(120s);
    // On time-out this returns a null json, so call() finds no "result", reports it and gives an
    // empty text.
    if (!reply) {
      ADD_FAILURE() << "no reply from korvod within 120 s; log:\n" << log();
      return nullptr;
    }
    // Parsing without exceptions turns a malformed line into a discarded value, which is recorded
    // as a failure instead of aborting the test.
    json parsed = json::parse(*reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << *reply;
    return parsed;
  }

  // The text of a tools/call result.
  std::string call(const std::string& tool, const json& arguments) {
    json reply = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (!reply.contains("result")) {
      ADD_FAILURE() << "no result: " << reply;
      return "";
    }
    // The tool's text is the first content element, converted implicitly from json to std::string.
    return reply["result"]["content"][0]["text"];
  }
  // A successful call's text parsed as JSON.
  json call_json(const std::string& tool, const json& arguments) {
    // Error texts such as "Error: ..." and the empty text from a failed call are not JSON, so they
    // show up as a failed parse here.
    std::string text = call(tool, arguments);
    json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  // Waits until korvod's log holds `needle` (log lines are read on a thread
  // of their own, so they may trail the reply a little).
  bool logged(const std::string& needle) { return process_.wait_for_stderr(needle, 10s); }
  // stderr_text waits up to 5 s for the reader thread to catch up with bytes still in the pipe.
  std::string log() { return process_.stderr_text(); }

 private:
  korvo::e2e::Process process_;
  int id_ = 0;
};

// Keeps the backend's order of the tasks, which the tests compare element by element.
std::vector<std::string> contents(const json& listed) {
  std::vector<std::string> out;
  for (const auto& t : listed["tasks"]) out.push_back(t["content"]);
  return out;
}

// Member order matters: backend_ is built first because korvod_ needs its url, and korvod_ is
// destroyed first, so korvod ends while the backend still answers.
class TasksEndToEnd : public ::testing::Test {
 protected:
  Backend backend_;
  // INFO lines go to korvod's log file, where tests look for them.
  Korvod korvod_{backend_.url(), {{"SPDLOG_LEVEL", "info"}}};
};

TEST_F(TasksEndToEnd, GroupsAndTasksThroughTheTools) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "Release 2"}});
  const std::string group = created["group"]["id"];
  EXPECT_EQ(created["group"]["blob_count"], 0);

  // The third task has sort_order -10, so it lists before the other two, which keep the order in
  // which they were added.
  json added =
      korvod_.call_json("task", {{"action", "add"},
                                 {"group_id", group},
                                 {"tasks",
                                  {{{"content", "write the code"}},
                                   {{"content", "review"}, {"status", "in_progress"}},
                                   {{"content", "agree on scope"}, {"sort_order", -10}}}}});
  ASSERT_EQ(added["tasks"].size(), 3u);
  // The first added task, "write the code", is the one updated and later deleted.
  const std::string first_id = added["tasks"][0]["id"];

  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"group_id", group}})),
              ElementsAre("agree on scope", "write the code", "review"));

  // Only the status is sent; the content must come back unchanged.
  json updated =
      korvod_.call_json("task", {{"action", "update"}, {"task_id", first_id}, {"status", "done"}});
  EXPECT_EQ(updated["task"]["status"], "done");
  EXPECT_EQ(updated["task"]["content"], "write the code");
  // list filters with status_filter; the status argument is not a filter.
  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"status_filter", "done"}})),
              ElementsAre("write the code"));
  // With `status` instead of `status_filter`, nothing is filtered and all 3 tasks come back.
  EXPECT_EQ(contents(korvod_.call_json("task", {{"action", "list"}, {"status", "done"}})).size(),
            3u);

  // The result is the answer as indented JSON, one member per line.
  std::string text = korvod_.call("task_group", {{"action", "list"}});
  // A two-space indent and a member on a line of its own show that the result is pretty-printed
  // with an indent of 2.
  EXPECT_THAT(text, HasSubstr("\n  \"count\": 1,\n"));
  EXPECT_EQ(json::parse(text)["groups"][0]["task_count"], 3);

  EXPECT_THAT(korvod_.call("task", {{"action", "delete"}, {"task_id", first_id}}),
              HasSubstr("\"deleted\": true"));
  EXPECT_THAT(korvod_.call("task_group", {{"action", "delete"}, {"group_id", group}}),
              HasSubstr("\"deleted\": true"));
  // Once the group is deleted, the backend's 404 comes back as tool text that quotes its JSON body
  // verbatim.
  EXPECT_EQ(korvod_.call("task", {{"action", "list"}, {"group_id", group}}),
            "Error: request /v1/tasks/list failed (404 Not Found): "
            "{\"error\":\"task group not found: " +
                group + "\"}");
}

// Each id must be percent-encoded into a single path segment, so that slashes, "..", "?" and "#"
// cannot reach another route. Every call must therefore get a 404 for that exact encoded path.
TEST_F(TasksEndToEnd, IdentifiersStayOneSegment) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "g"}});
  const std::string group = created["group"]["id"];
  json added = korvod_.call_json(
      "task", {{"action", "add"}, {"group_id", group}, {"tasks", {{{"content", "keep me"}}}}});
  const std::string id = added["tasks"][0]["id"];

  struct Case {
    std::string id;
    std::string encoded;
  };
  // Dots are encoded only when the whole id is "..". For "../<id>" only the slash becomes %2F and
  // the dots stay as they are. The two non-ASCII bytes are encoded byte by byte.
  const Case cases[] = {
      {"a/b", "a%2Fb"},           {"..", "%2E%2E"},       {"../" + id, "..%2F" + id},
      {id + "/..", id + "%2F.."}, {"x?y#z", "x%3Fy%23z"}, {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    // Names the failing id in any message from the loop.
    SCOPED_TRACE(c.id);
    EXPECT_THAT(korvod_.call("task", {{"action", "delete"}, {"task_id", c.id}}),
                StartsWith("Error: request /v1/tasks/" + c.encoded + " failed (404 Not Found): "));
    EXPECT_THAT(
        korvod_.call("task", {{"action", "update"}, {"task_id", c.id}, {"content", "changed"}}),
        StartsWith("Error: request /v1/tasks/" + c.encoded + " failed (404 Not Found): "));
    EXPECT_THAT(
        korvod_.call("task_group", {{"action", "delete"}, {"group_id", c.id}}),
        StartsWith("Error: request /v1/task-groups/" + c.encoded + " failed (404 Not Found): "));
  }
  // None of the attempts touched the real task.
  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"group_id", group}})),
              ElementsAre("keep me"));
}

TEST_F(TasksEndToEnd, ChecksAndRefusalsComeBackAsText) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "g"}});
  const std::string group = created["group"]["id"];
  // Action names are case-sensitive, so "Add" is refused by korvod itself, before any request is
  // made.
  EXPECT_EQ(korvod_.call("task", {{"action", "Add"}, {"group_id", group}}),
            "Error: unknown action: Add");
  // An empty tasks array counts as missing.
  EXPECT_EQ(
      korvod_.call("task", {{"action", "add"}, {"group_id", group}, {"tasks", json::array()}}),
      "Error: tasks is required");
  // The backend refuses a status outside the vocabulary the tools offer.
  EXPECT_THAT(korvod_.call("task", {{"action", "add"},
                                    {"group_id", group},
                                    {"tasks", {{{"content", "x"}, {"status", "later"}}}}}),
              StartsWith("Error: request /v1/tasks failed (400 Bad Request): "));
  // Arguments of the wrong type are a protocol error, not a tool result.
  json reply = korvod_.request(
      "tools/call", {{"name", "task"}, {"arguments", {{"action", "list"}, {"sort_order", "1"}}}});
  // A string where sort_order needs a number makes the JSON-RPC call fail with invalid params
  // (-32602) instead of returning a tool text.
  EXPECT_EQ(reply["error"]["code"], -32602) << reply;
}

TEST_F(TasksEndToEnd, HugeTaskListsArriveWhole) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "big"}});
  const std::string group = created["group"]["id"];
  json tasks = json::array();
  // 1500 tasks go in one add call and come back in one list. Checking the first and last entries
  // shows that nothing was cut off and the order was kept.
  for (int i = 0; i < 1500; ++i) tasks.push_back({{"content", "task " + std::to_string(i)}});
  json added =
      korvod_.call_json("task", {{"action", "add"}, {"group_id", group}, {"tasks", tasks}});
  EXPECT_EQ(added["count"], 1500);
  auto listed = contents(korvod_.call_json("task", {{"action", "list"}, {"group_id", group}}));
  ASSERT_EQ(listed.size(), 1500u);
  EXPECT_EQ(listed[0], "task 0");
  EXPECT_EQ(listed[1499], "task 1499");
}

TEST(TasksSwitch, TaskToolsCanBeSwitchedOff) {
  Backend backend;
  // A separate Backend and Korvod with task tools switched off. korvod is declared after backend,
  // so it is destroyed first.
  Korvod korvod(backend.url(), {{"KORVO_ENABLE_TASK_TOOLS", "off"}});
  json reply =
      korvod.request("tools/call", {{"name", "plan"}, {"arguments", {{"requirement", "x"}}}});
  // The refusal is a protocol error whose message names the tool.
  EXPECT_EQ(reply["error"]["message"], "Tool 'plan' is disabled") << reply;
}

// A small project whose files the agents should find.
void write_project(const fs::path& root) {
  // The directories are made first because std::ofstream does not create them.
  fs::create_directories(root / "src" / "auth");
  fs::create_directories(root / "src" / "net");
  fs::create_directories(root / "tests");
  // Each temporary stream is flushed and closed at the end of its statement, before korvod reads
  // the files.
  std::ofstream(root / "src" / "auth" / "login.cpp")
      << "// Checks a user's password and counts failed attempts.\n"
         "bool validate_password(User& user, const std::string& password) {\n"
         "  if (!hash_matches(user.password_hash, password)) {\n"
         "    ++user.failed_logins;\n"
         "    return false;\n"
         "  }\n"
         "  return true;\n"
         "}\n";
  std::ofstream(root / "src" / "net" / "retry.cpp")
      << "int retry_delay_ms(int attempt) { return 1000 << attempt; }\n";
  std::ofstream(root / "tests" / "login_test.cpp")
      << "TEST(Login, FailedPassword) { EXPECT_FALSE(validate_password(user, \"x\")); }\n";
}

TEST_F(TasksEndToEnd, PlanIndexesTheProjectAndNamesTheRelevantFiles) {
  TempDir project("tasks");
  write_project(project.path());
  // Backslashes are read as "/", so a Windows-style spelling of the path works.
  std::string path = project.path().string();
  std::string windows_style = path;
  // Every '/' becomes '\\', for example "/tmp/x" becomes "\\tmp\\x".
  std::replace(windows_style.begin(), windows_style.end(), '/', '\\');

  json plan = korvod_.call_json(
      "plan", {{"project_root_path", windows_style},
               {"requirement", "Lock the account after five failed password validations"}});
  // plan indexes the project first, leaving the index file under .korvod.
  EXPECT_TRUE(fs::exists(project.path() / ".korvod" / "index.bin"));
  ASSERT_TRUE(plan.contains("todos")) << plan;
  EXPECT_THAT(plan["todos"][0]["content"].get<std::string>(),
              StartsWith("Update src/auth/login.cpp"));
  EXPECT_THAT(plan["todos"].back()["content"].get<std::string>(), StartsWith("Verify: "));
  EXPECT_FALSE(plan["code_used"].empty());
  // The log shows the path with forward slashes, so the backslash spelling was read back as the
  // real path.
  EXPECT_TRUE(korvod_.logged("Executing plan for: " + path)) << korvod_.log();
}

TEST_F(TasksEndToEnd, AskReturnsTheAnswerTextOnly) {
  TempDir project("tasks");
  write_project(project.path());
  std::string answer = korvod_.call("ask_project", {{"project_root_path", project.path().string()},
                                                    {"question", "How long is the retry delay?"}});
  EXPECT_THAT(answer, StartsWith("The code most relevant to \"How long is the retry delay?\""));
  EXPECT_THAT(answer, HasSubstr("src/net/retry.cpp (line 1)"));
  EXPECT_THAT(answer, HasSubstr("Code used: src/net/retry.cpp"));
  // The answer must be plain text, not a JSON document.
  EXPECT_TRUE(json::parse(answer, nullptr, false).is_discarded());

  // A file edited after the first question is seen by the next one.
  std::ofstream(project.path() / "src" / "net" / "retry.cpp")
      << "int backoff_with_jitter_ms(int attempt) { return 500 << attempt; }\n";
  std::string after = korvod_.call("ask_project", {{"project_root_path", project.path().string()},
                                                   {"question", "backoff with jitter"}});
  EXPECT_THAT(after, HasSubstr("backoff_with_jitter_ms"));
}

TEST_F(TasksEndToEnd, PlanAndAskFailuresAreTexts) {
  // A project without indexable files (its .korvod exists, so no .gitignore
  // is written either).
  TempDir empty("tasks");
  fs::create_directories(empty.path() / ".korvod");
  // The only file is excluded by the built-in patterns, which gives the "skipping 1 file" count in
  // the expected text.
  std::ofstream(empty.path() / "logo.png") << "\x89PNG";
  EXPECT_EQ(
      korvod_.call("plan",
                   {{"project_root_path", empty.path().string()}, {"requirement", "anything"}}),
      "Error: Failed to index project: No text files found in project: nothing is left to index "
      "after skipping 1 file excluded by built-in patterns");
  // A root that does not exist is reported with the path exactly as it was given.
  EXPECT_EQ(korvod_.call("ask_project", {{"project_root_path", (empty.path() / "missing").string()},
                                         {"question", "q"}}),
            "Error: Project path does not exist: " + (empty.path() / "missing").string());
  // A missing requirement is refused before any indexing is done.
  EXPECT_EQ(korvod_.call("plan", {{"project_root_path", empty.path().string()}}),
            "Error: requirement is required");
}

}  // namespace
