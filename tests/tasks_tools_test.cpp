// task_group, task, plan and ask_project end to end: korvod as an MCP server
// process, talking to a korvo-backend process over loopback HTTP.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "tasks-e2e-token";

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("korvo-e2e-tasks-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The current environment without variables that change either program's
// behaviour, plus `extra`.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  static const char* const kCleared[] = {
      "KORVO_ENHANCER_ENDPOINT", "PROMPT_ENHANCER_BASE_URL", "PROMPT_ENHANCER_TOKEN",
      "PROMPT_ENHANCER_MODEL",   "KORVO_HTTP_LOG",           "KORVO_ENABLE_TASK_TOOLS",
      "KORVO_CONTAINER_TAG",     "KORVO_BACKEND_TOKEN",      "SPDLOG_LEVEL"};
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool cleared = extra.count(name) > 0;
    for (const char* c : kCleared) cleared = cleared || name == c;
    if (!cleared) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// korvo-backend on a free loopback port, with its data in a temporary
// directory; stopped with SIGTERM at the end.
class BackendProcess {
 public:
  BackendProcess() {
    std::vector<std::string> args = {KORVO_BACKEND_PATH, "--listen", "127.0.0.1:0", "--data-dir",
                                     (dir_.path() / "data").string()};
    auto env = environment({{"KORVO_BACKEND_TOKEN", kToken}});
    auto argv = pointers(args);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, KORVO_BACKEND_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start korvo-backend: " << rc;
      pid_ = 0;
      return;
    }
    // The address line is written once the socket is bound.
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)\n)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string log = slurp(log_path());
      if (std::regex_search(log, m, listening)) {
        port_ = std::stoi(m[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "korvo-backend did not start: " << slurp(log_path());
  }
  ~BackendProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return slurp(log_path()); }

 private:
  fs::path log_path() const { return dir_.path() / "backend.log"; }
  TempDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// korvod in server mode with line framing over pipes.
class Korvod {
 public:
  explicit Korvod(const std::string& base_url, std::map<std::string, std::string> env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> args = {KORVOD_PATH, "--base-url", base_url, "--token", kToken};
    auto envs = environment(env);
    auto argv = pointers(args);
    auto envp = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_.path() / "korvod.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, KORVOD_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start korvod: " << rc;
      pid_ = 0;
      return;
    }
    auto init = request("initialize", {{"protocolVersion", "2024-11-05"},
                                       {"capabilities", json::object()},
                                       {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
    EXPECT_TRUE(init.contains("result")) << init;
  }
  ~Korvod() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    }
    if (from_ >= 0) ::close(from_);
  }

  json request(const std::string& method, const json& params) {
    json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    std::string line = message.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "write to korvod failed";
        return nullptr;
      }
      done += static_cast<size_t>(n);
    }
    std::string reply = read_line();
    json parsed = json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply;
    return parsed;
  }

  // The text of a tools/call result.
  std::string call(const std::string& tool, const json& arguments) {
    json reply = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (!reply.contains("result")) {
      ADD_FAILURE() << "no result: " << reply;
      return "";
    }
    return reply["result"]["content"][0]["text"];
  }
  // A successful call's text parsed as JSON.
  json call_json(const std::string& tool, const json& arguments) {
    std::string text = call(tool, arguments);
    json parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  std::string log() const { return slurp(dir_.path() / "korvod.log"); }

 private:
  std::string read_line() {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) {
        ADD_FAILURE() << "no reply from korvod within 120 s; log:\n" << log();
        return "";
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "korvod closed its output; log:\n" << log();
        return "";
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  TempDir dir_;
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  int id_ = 0;
  std::string buffer_;
};

std::vector<std::string> contents(const json& listed) {
  std::vector<std::string> out;
  for (const auto& t : listed["tasks"]) out.push_back(t["content"]);
  return out;
}

class TasksEndToEnd : public ::testing::Test {
 protected:
  BackendProcess backend_;
  // INFO lines go to korvod's log file, where tests look for them.
  Korvod korvod_{backend_.url(), {{"SPDLOG_LEVEL", "info"}}};
};

TEST_F(TasksEndToEnd, GroupsAndTasksThroughTheTools) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "Release 2"}});
  const std::string group = created["group"]["id"];
  EXPECT_EQ(created["group"]["blob_count"], 0);

  json added =
      korvod_.call_json("task", {{"action", "add"},
                                 {"group_id", group},
                                 {"tasks",
                                  {{{"content", "write the code"}},
                                   {{"content", "review"}, {"status", "in_progress"}},
                                   {{"content", "agree on scope"}, {"sort_order", -10}}}}});
  ASSERT_EQ(added["tasks"].size(), 3u);
  const std::string first_id = added["tasks"][0]["id"];

  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"group_id", group}})),
              ElementsAre("agree on scope", "write the code", "review"));

  json updated =
      korvod_.call_json("task", {{"action", "update"}, {"task_id", first_id}, {"status", "done"}});
  EXPECT_EQ(updated["task"]["status"], "done");
  EXPECT_EQ(updated["task"]["content"], "write the code");
  // list filters with status_filter; the status argument is not a filter.
  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"status_filter", "done"}})),
              ElementsAre("write the code"));
  EXPECT_EQ(contents(korvod_.call_json("task", {{"action", "list"}, {"status", "done"}})).size(),
            3u);

  // The result is the answer as indented JSON, one member per line.
  std::string text = korvod_.call("task_group", {{"action", "list"}});
  EXPECT_THAT(text, HasSubstr("\n  \"count\": 1,\n"));
  EXPECT_EQ(json::parse(text)["groups"][0]["task_count"], 3);

  EXPECT_THAT(korvod_.call("task", {{"action", "delete"}, {"task_id", first_id}}),
              HasSubstr("\"deleted\": true"));
  EXPECT_THAT(korvod_.call("task_group", {{"action", "delete"}, {"group_id", group}}),
              HasSubstr("\"deleted\": true"));
  EXPECT_EQ(korvod_.call("task", {{"action", "list"}, {"group_id", group}}),
            "Error: request /v1/tasks/list failed (404 Not Found): "
            "{\"error\":\"task group not found: " +
                group + "\"}");
}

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
  const Case cases[] = {
      {"a/b", "a%2Fb"},           {"..", "%2E%2E"},       {"../" + id, "..%2F" + id},
      {id + "/..", id + "%2F.."}, {"x?y#z", "x%3Fy%23z"}, {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : cases) {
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
  EXPECT_THAT(contents(korvod_.call_json("task", {{"action", "list"}, {"group_id", group}})),
              ElementsAre("keep me"));
}

TEST_F(TasksEndToEnd, ChecksAndRefusalsComeBackAsText) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "g"}});
  const std::string group = created["group"]["id"];
  EXPECT_EQ(korvod_.call("task", {{"action", "Add"}, {"group_id", group}}),
            "Error: unknown action: Add");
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
  EXPECT_EQ(reply["error"]["code"], -32602) << reply;
}

TEST_F(TasksEndToEnd, HugeTaskListsArriveWhole) {
  json created = korvod_.call_json("task_group", {{"action", "create"}, {"name", "big"}});
  const std::string group = created["group"]["id"];
  json tasks = json::array();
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
  BackendProcess backend;
  Korvod korvod(backend.url(), {{"KORVO_ENABLE_TASK_TOOLS", "off"}});
  json reply =
      korvod.request("tools/call", {{"name", "plan"}, {"arguments", {{"requirement", "x"}}}});
  EXPECT_EQ(reply["error"]["message"], "Tool 'plan' is disabled") << reply;
}

// A small project whose files the agents should find.
void write_project(const fs::path& root) {
  fs::create_directories(root / "src" / "auth");
  fs::create_directories(root / "src" / "net");
  fs::create_directories(root / "tests");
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
  TempDir project;
  write_project(project.path());
  // Backslashes are read as "/", so a Windows-style spelling of the path works.
  std::string path = project.path().string();
  std::string windows_style = path;
  std::replace(windows_style.begin(), windows_style.end(), '/', '\\');

  json plan = korvod_.call_json(
      "plan", {{"project_root_path", windows_style},
               {"requirement", "Lock the account after five failed password validations"}});
  EXPECT_TRUE(fs::exists(project.path() / ".korvod" / "index.bin"));
  ASSERT_TRUE(plan.contains("todos")) << plan;
  EXPECT_THAT(plan["todos"][0]["content"].get<std::string>(),
              StartsWith("Update src/auth/login.cpp"));
  EXPECT_THAT(plan["todos"].back()["content"].get<std::string>(), StartsWith("Verify: "));
  EXPECT_FALSE(plan["code_used"].empty());
  EXPECT_THAT(korvod_.log(), HasSubstr("Executing plan for: " + path));
}

TEST_F(TasksEndToEnd, AskReturnsTheAnswerTextOnly) {
  TempDir project;
  write_project(project.path());
  std::string answer = korvod_.call("ask_project", {{"project_root_path", project.path().string()},
                                                    {"question", "How long is the retry delay?"}});
  EXPECT_THAT(answer, StartsWith("The code most relevant to \"How long is the retry delay?\""));
  EXPECT_THAT(answer, HasSubstr("src/net/retry.cpp (line 1)"));
  EXPECT_THAT(answer, HasSubstr("Code used: src/net/retry.cpp"));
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
  TempDir empty;
  fs::create_directories(empty.path() / ".korvod");
  std::ofstream(empty.path() / "logo.png") << "\x89PNG";
  EXPECT_EQ(korvod_.call("plan", {{"project_root_path", empty.path().string()},
                                  {"requirement", "anything"}}),
            "Error: Failed to index project: No text files found in project");
  EXPECT_EQ(korvod_.call("ask_project", {{"project_root_path", (empty.path() / "missing").string()},
                                         {"question", "q"}}),
            "Error: Project path does not exist: " + (empty.path() / "missing").string());
  EXPECT_EQ(korvod_.call("plan", {{"project_root_path", empty.path().string()}}),
            "Error: requirement is required");
}

}  // namespace
