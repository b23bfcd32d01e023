// Runs the korvo-backend program itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "backend/blob_store.h"
#include "backend/pg_test_support.h"
#include "backend/test_support.h"
#include "base/strings.h"

extern char** environ;

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

const std::string kBinary = std::string(KORVO_BINARY_DIR) + "/korvo-backend";

// A child process with its stderr on a pipe.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    args.insert(args.begin(), kBinary);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    err_fd_ = fds[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << kBinary;
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads stderr until `pattern` matches or the child closes it or the time is up.
  std::optional<std::smatch> wait_for_stderr(
      const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      if (std::regex_search(stderr_, m, pattern)) return m;
      pollfd p{err_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      stderr_.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    if (std::regex_search(stderr_, m, pattern)) return m;
    return std::nullopt;
  }

  // Waits for the exit; gives the exit status, -1 when killed by a signal,
  // -2 when it was still running after 20 seconds (it is killed then).
  int wait_exit() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -2;
      }
      usleep(10000);
    }
    pid_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_fd_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& stderr_text() const { return stderr_; }

 private:
  std::string stderr_;  // matches given by wait_for_stderr point into it
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

constexpr const char* kLongToken = "process-test-token-0123456789";

std::vector<std::string> base_env(const TempDir& dir) {
  return {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1"};
}

TEST(Process, RefusesToStartWithoutAUsableToken) {
  TempDir dir;
  std::filesystem::path short_token_file = dir.path() / "short-token";
  std::ofstream(short_token_file) << "abcde\n";
  // A token file that its group can read, in a second home.
  TempDir loose;
  std::filesystem::path loose_file = loose.path() / ".config/korvo-backend/token";
  std::filesystem::create_directories(loose_file.parent_path());
  std::ofstream(loose_file) << "loose-token-0123456789\n";
  std::filesystem::permissions(loose_file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write |
                                               std::filesystem::perms::group_read);
  const std::string long_token = "KORVO_BACKEND_TOKEN=" + std::string(kLongToken);
  const std::string home = "HOME=" + dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // the whole environment besides PATH
    int status;
    std::string message;
  } cases[] = {
      {{"--listen", "127.0.0.1:0"},
       {"NO_COLOR=1"},
       2,
       "Error: no token configured: set KORVO_BACKEND_TOKEN or pass --token-file (no configuration "
       "directory: neither XDG_CONFIG_HOME nor HOME is an absolute path)"},
      {{"--listen", "127.0.0.1:0"},
       {home, "KORVO_BACKEND_TOKEN=  "},
       2,
       "Error: no token configured: KORVO_BACKEND_TOKEN is blank"},
      {{"--listen", "127.0.0.1:0"},
       {"HOME=" + loose.path().string()},
       2,
       "Error: token file " + loose_file.string() + " can be read by other users"},
      {{"--token-file", (dir.path() / "missing").string()},
       {home},
       2,
       "Error: cannot read token file"},
      {{"--token", "secret"}, {home}, 2, "Error: --token is not accepted"},
      {{"--listen", "127.0.0.1"}, {long_token}, 2, "Error: --listen: expected HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, {long_token}, 2, "Error: --listen: bad port"},
      {{"--bogus"}, {long_token}, 2, "Error: unknown option: --bogus"},
      {{"--listen", "127.0.0.1:0"},
       {home, "KORVO_BACKEND_TOKEN=t"},
       2,
       "Error: the token is too short: 1 characters, at least 16 needed"},
      {{"--listen", "127.0.0.1:0"},
       {home, "KORVO_BACKEND_TOKEN=  fifteen-chars-x  "},
       2,
       "Error: the token is too short: 15 characters"},
      {{"--listen", "127.0.0.1:0", "--token-file", short_token_file.string()},
       {home},
       2,
       "Error: the token is too short: 5 characters"},
      {{"--database", "mysql://h/db"},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken)},
       2,
       "Error: --database: expected a postgresql:// URL"},
      {{"--database", "postgresql://alice:hunter2@h/db"},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken)},
       2,
       "Error: --database: the URL holds a password, which would show in the process list"},
      {{},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken), "KORVO_BACKEND_DATABASE=/srv/korvo.db"},
       2,
       "Error: KORVO_BACKEND_DATABASE: expected a postgresql:// URL"},
      {{"--database", "postgresql://korvo@/korvo?host=/nonexistent"},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken)},
       1,
       "Error: cannot connect to PostgreSQL at postgresql://korvo@/korvo?host=/nonexistent: "},
      // A password in the environment is never printed, not even in an error.
      {{},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken),
        "KORVO_BACKEND_DATABASE=postgresql://alice:hunter2@/korvo?host=/nonexistent"},
       1,
       "Error: cannot connect to PostgreSQL at postgresql://alice:***@/korvo?host=/nonexistent"},
      {{},
       {"KORVO_BACKEND_TOKEN=" + std::string(kLongToken),
        "KORVO_BACKEND_DATABASE=postgresql:///korvo?host=/nonexistent&password=hunter2"},
       1,
       "Error: cannot connect to PostgreSQL at postgresql:///korvo?host=/nonexistent&password=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto args = c.args;
    args.push_back("--data-dir");
    args.push_back((dir.path() / "data").string());
    Child child(args, env);
    EXPECT_EQ(child.wait_exit(), c.status);
    EXPECT_THAT(child.stderr_text(), HasSubstr(c.message));
    EXPECT_THAT(child.stderr_text(), ::testing::Not(HasSubstr("listening")));
    EXPECT_THAT(child.stderr_text(), ::testing::Not(HasSubstr("hunter2")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config")) << "no token file made on an error";
}

TEST(Process, FirstStartMakesAPrivateTokenFileThatLaterStartsUse) {
  TempDir dir;
  std::filesystem::path config = dir.path() / "cfg";
  std::filesystem::path file = config / "korvo-backend" / "token";
  auto env = base_env(dir);
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  std::string token;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Child child({"--listen", "127.0.0.1:0"}, env);
    auto m = child.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
    ASSERT_TRUE(m) << child.stderr_text();
    if (start == 0) {
      EXPECT_THAT(child.stderr_text(), HasSubstr("created a token in " + file.string()));
      token = std::string(strings::trim([&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
      }()));
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::mask,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_THAT(child.stderr_text(), HasSubstr("token from " + file.string()));
      EXPECT_THAT(child.stderr_text(), ::testing::Not(HasSubstr("created")));
    }
    EXPECT_THAT(child.stderr_text(), ::testing::Not(HasSubstr(token.substr(0, 12))));
    httplib::Client client("127.0.0.1", std::stoi((*m)[1].str()));
    for (const auto& [bearer, status] :
         {std::pair{token, 200}, std::pair{std::string("guess"), 401}}) {
      auto r = client.Post("/batch-upload", {{"Authorization", "Bearer " + bearer}},
                           R"({"blobs": []})", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, status);
    }
  }
  // The variable still wins over the file.
  env.push_back("KORVO_BACKEND_TOKEN=from-env-0123456789");
  Child child({"--listen", "127.0.0.1:0"}, env);
  auto m = child.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
  ASSERT_TRUE(m) << child.stderr_text();
  httplib::Client client("127.0.0.1", std::stoi((*m)[1].str()));
  auto r = client.Post("/batch-upload", {{"Authorization", "Bearer from-env-0123456789"}},
                       R"({"blobs": []})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Process, HelpAndVersion) {
  TempDir dir;
  Child help({"--help"}, base_env(dir));
  EXPECT_EQ(help.wait_exit(), 0);
  Child version({"--version"}, base_env(dir));
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config")) << "help and version make no token";
}

TEST(Process, ServesOnTheAnnouncedPortAndStopsOnSigterm) {
  TempDir dir;
  std::filesystem::path token_file = dir.path() / "token";
  std::ofstream(token_file) << "file-token-0123456789\n";
  auto env = base_env(dir);
  env.push_back("KORVO_BACKEND_TOKEN=env-token-ignored");  // the file wins
  Child child({"--listen", "127.0.0.1:0", "--token-file", token_file.string()}, env);
  auto m = child.wait_for_stderr(
      std::regex(R"(korvo-backend listening on http://127\.0\.0\.1:(\d+)\n)"));
  ASSERT_TRUE(m) << child.stderr_text();
  int port = std::stoi((*m)[1].str());
  ASSERT_GT(port, 0);

  httplib::Client client("127.0.0.1", port);
  httplib::Headers good = {{"Authorization", "Bearer file-token-0123456789"}};
  httplib::Headers env_token = {{"Authorization", "Bearer env-token-ignored"}};
  auto denied = client.Post("/batch-upload", env_token, R"({"blobs": []})", "application/json");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);

  auto up = client.Post(
      "/batch-upload", good,
      R"({"blobs": [{"path": "src/main.rs", "content": "fn main() { launch_rocket(); }\n"}]})",
      "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);
  auto names = nlohmann::json::parse(up->body)["blob_names"];
  EXPECT_EQ(names,
            nlohmann::json::array({blob_name("src/main.rs", "fn main() { launch_rocket(); }\n")}));

  nlohmann::json query = {{"information_request", "where is the rocket launched"},
                          {"blobs",
                           {{"checkpoint_id", nullptr},
                            {"added_blobs", names},
                            {"deleted_blobs", nlohmann::json::array()}}},
                          {"max_output_length", 0}};
  auto found = client.Post("/agents/codebase-retrieval", good, query.dump(), "application/json");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200);
  EXPECT_EQ(nlohmann::json::parse(found->body)["formatted_retrieval"],
            "Path: src/main.rs (lines 1-1)\nfn main() { launch_rocket(); }");

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);
  // The default data directory under HOME holds the database.
  EXPECT_TRUE(
      std::filesystem::exists(dir.path() / ".local/share/korvo-backend/korvo-backend.sqlite3"));

  // A restart on the same data keeps the blobs: the listed name is still known.
  Child again({"--listen", "127.0.0.1:0"}, [&] {
    auto e = base_env(dir);
    e.push_back("KORVO_BACKEND_TOKEN=file-token-0123456789");
    return e;
  }());
  auto m2 = again.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
  ASSERT_TRUE(m2) << again.stderr_text();
  httplib::Client client2("127.0.0.1", std::stoi((*m2)[1].str()));
  auto found2 = client2.Post("/agents/codebase-retrieval", good, query.dump(), "application/json");
  ASSERT_TRUE(found2);
  EXPECT_EQ(found2->body, found->body);
}

// Two korvo-backend processes, each with its own data directory, on one
// PostgreSQL database: what one writes the other reads, and a restart loses
// nothing.
TEST(Process, TwoProcessesShareOnePostgresStore) {
  KORVO_REQUIRE_POSTGRES();
  testing::TestDatabase db;
  ASSERT_FALSE(db.url().empty());
  TempDir dir;
  auto start = [&](const std::string& name) {
    auto env = base_env(dir);
    env.push_back("KORVO_BACKEND_TOKEN=" + std::string(kLongToken));
    env.push_back("KORVO_BACKEND_DATABASE=" + db.url());
    return std::make_unique<Child>(std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir",
                                                            (dir.path() / name).string()},
                                   env);
  };
  auto port_of = [](Child& child) {
    auto m = child.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
    EXPECT_TRUE(m) << child.stderr_text();
    return m ? std::stoi((*m)[1].str()) : 0;
  };
  auto post = [](int port, const std::string& path, const nlohmann::json& body) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post(path, {{"Authorization", std::string("Bearer ") + kLongToken}},
                           body.dump(), "application/json");
    return res ? std::make_pair(res->status, nlohmann::json::parse(res->body, nullptr, false))
               : std::make_pair(-1, nlohmann::json());
  };

  auto a = start("a");
  auto b = start("b");
  int port_a = port_of(*a), port_b = port_of(*b);
  ASSERT_GT(port_a, 0);
  ASSERT_GT(port_b, 0);
  // The start-up log says where each kind of data is kept.
  EXPECT_THAT(a->stderr_text(),
              HasSubstr("blobs, code retrieval, memories, Taste events and tasks in PostgreSQL"));

  auto [created, group] = post(port_a, "/v1/task-groups", {{"name", "release"}});
  ASSERT_EQ(created, 200) << group;
  std::string id = group["group"]["id"];
  auto [added, tasks] =
      post(port_b, "/v1/tasks", {{"group_id", id}, {"tasks", {{{"content", "tag it"}}}}});
  ASSERT_EQ(added, 200) << tasks;
  auto [saved, doc] = post(port_b, "/v3/documents",
                           {{"content", "Releases are tagged from main"}, {"containerTag", "t"}});
  ASSERT_EQ(saved, 200) << doc;
  const nlohmann::json upload = {
      {"blobs", {{{"path", "tag.sh"}, {"content", "git tag release_candidate_marker\n"}}}}};
  auto [uploaded, names] = post(port_b, "/batch-upload", upload);
  ASSERT_EQ(uploaded, 200) << names;

  a->signal(SIGTERM);
  EXPECT_EQ(a->wait_exit(), 0);
  a = start("a");
  port_a = port_of(*a);
  ASSERT_GT(port_a, 0);
  auto [listed, list] = post(port_a, "/v1/tasks/list", {{"group_id", id}});
  ASSERT_EQ(listed, 200) << list;
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["content"], "tag it");
  auto [searched, hits] =
      post(port_a, "/v4/search", {{"q", "tagged releases"}, {"containerTag", "t"}});
  ASSERT_EQ(searched, 200) << hits;
  EXPECT_THAT(hits.dump(), HasSubstr("Releases are tagged from main"));
  // The blob uploaded through b, found through the restarted a.
  auto [asked, answer] = post(port_a, "/agents/codebase-retrieval",
                              {{"information_request", "release candidate marker"},
                               {"blobs", {{"added_blobs", names["blob_names"]}}}});
  ASSERT_EQ(asked, 200) << answer;
  EXPECT_EQ(answer["formatted_retrieval"],
            "Path: tag.sh (lines 1-1)\ngit tag release_candidate_marker");
}

// An upload answered 200 survives SIGKILL right after the answer, before
// the service has had time to index it: the next start finds it.
TEST(Process, AnAnsweredUploadSurvivesSigkill) {
  TempDir dir;
  auto env = base_env(dir);
  env.push_back(std::string("KORVO_BACKEND_TOKEN=") + kLongToken);
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data-dir",
                                         (dir.path() / "data").string()};
  httplib::Headers auth = {{"Authorization", std::string("Bearer ") + kLongToken}};
  const std::string content = "void steer_the_glider(void) {}\n";
  nlohmann::json names;
  {
    Child child(args, env);
    auto m = child.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
    ASSERT_TRUE(m) << child.stderr_text();
    httplib::Client client("127.0.0.1", std::stoi((*m)[1].str()));
    nlohmann::json body = {{"blobs", {{{"path", "glider.c"}, {"content", content}}}}};
    auto up = client.Post("/batch-upload", auth, body.dump(), "application/json");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200);
    names = nlohmann::json::parse(up->body)["blob_names"];
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait_exit(), -1);
  }
  Child again(args, env);
  auto m = again.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
  ASSERT_TRUE(m) << again.stderr_text();
  httplib::Client client("127.0.0.1", std::stoi((*m)[1].str()));
  nlohmann::json query = {{"information_request", "how is the glider steered"},
                          {"blobs", {{"added_blobs", names}, {"deleted_blobs", nullptr}}}};
  auto found = client.Post("/agents/codebase-retrieval", auth, query.dump(), "application/json");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  auto answer = nlohmann::json::parse(found->body);
  EXPECT_EQ(answer["formatted_retrieval"],
            "Path: glider.c (lines 1-1)\n" + content.substr(0, content.size() - 1));
  EXPECT_EQ(answer["missing_blobs"], nlohmann::json::array());
}

TEST(Process, ABusyPortIsAClearError) {
  TempDir dir;
  auto env = base_env(dir);
  env.push_back("KORVO_BACKEND_TOKEN=" + std::string(kLongToken));
  Child first({"--listen", "127.0.0.1:0", "--data-dir", (dir.path() / "a").string()}, env);
  auto m = first.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:(\d+)\n)"));
  ASSERT_TRUE(m);
  std::string port = (*m)[1].str();
  Child second({"--listen", "127.0.0.1:" + port, "--data-dir", (dir.path() / "b").string()}, env);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_THAT(second.stderr_text(), HasSubstr("Error: cannot listen on 127.0.0.1:" + port));
}

// Under the usual umask 022 the stored code is still readable by its owner
// only; a bind to every interface is announced with what it means.
TEST(Process, StoresPrivatelyAndWarnsAboutAWildcardBind) {
  TempDir dir;
  mode_t old_mask = umask(022);
  auto env = base_env(dir);
  env.push_back("KORVO_BACKEND_TOKEN=" + std::string(kLongToken));
  std::filesystem::path data = dir.path() / "nested" / "data";
  Child child({"--listen", "0.0.0.0:0", "--data-dir", data.string()}, env);
  umask(old_mask);
  auto m = child.wait_for_stderr(std::regex(R"(listening on http://0\.0\.0\.0:(\d+)\n)"));
  ASSERT_TRUE(m) << child.stderr_text();
  EXPECT_THAT(child.stderr_text(),
              HasSubstr("--listen 0.0.0.0 binds every network interface: anyone who can reach "
                        "this machine can connect, and the bearer token is then all that "
                        "protects the stored code"));

  // Writing makes SQLite create its companion files.
  httplib::Client client("127.0.0.1", std::stoi((*m)[1].str()));
  auto up =
      client.Post("/batch-upload", {{"Authorization", std::string("Bearer ") + kLongToken}},
                  R"({"blobs": [{"path": "a.txt", "content": "private\n"}]})", "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);

  auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode(data), 0700);
  EXPECT_EQ(mode(data / "korvo-backend.sqlite3"), 0600);
  // The search terms' file beside it too.
  EXPECT_EQ(mode(data / "korvo-backend.terms.sqlite3"), 0600);
  for (const char* companion :
       {"korvo-backend.sqlite3-wal", "korvo-backend.sqlite3-shm", "korvo-backend.terms.sqlite3-wal",
        "korvo-backend.terms.sqlite3-shm"}) {
    SCOPED_TRACE(companion);
    int m2 = mode(data / companion);
    if (m2 != -1) {
      EXPECT_EQ(m2, 0600);
    }
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);

  // An existing database file made under an older, looser rule is
  // corrected; a directory open to others is reported, not changed.
  std::filesystem::permissions(data, std::filesystem::perms(0755));
  ::chmod((data / "korvo-backend.sqlite3").c_str(), 0644);
  Child again({"--listen", "127.0.0.1:0", "--data-dir", data.string()}, env);
  ASSERT_TRUE(again.wait_for_stderr(std::regex(R"(listening on http://127\.0\.0\.1:\d+\n)")))
      << again.stderr_text();
  EXPECT_EQ(mode(data / "korvo-backend.sqlite3"), 0600);
  EXPECT_EQ(mode(data), 0755);
  EXPECT_THAT(again.stderr_text(), HasSubstr("is open to other users (mode 755); chmod 700 it"));
  EXPECT_THAT(again.stderr_text(), ::testing::Not(HasSubstr("binds every network interface")));
}

}  // namespace
}  // namespace korvo::backend
