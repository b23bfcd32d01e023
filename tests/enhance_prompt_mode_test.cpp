// korvod --enhance-prompt as a process: which settings each endpoint needs,
// what goes to standard output (the enhanced prompt only) and standard error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using korvo::http::testing::ScriptedReply;
using korvo::http::testing::TestServer;
using testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// The variables every run starts without, so that the caller's environment
// does not leak in.
const char* const kCleared[] = {"KORVO_ENHANCER_ENDPOINT", "PROMPT_ENHANCER_BASE_URL",
                                "PROMPT_ENHANCER_TOKEN", "PROMPT_ENHANCER_MODEL",
                                "KORVO_HTTP_LOG", "SPDLOG_LEVEL"};

class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("korvo-e2e-enhance-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs korvod with `args` in `cwd`, the environment changed by `env`.
Outcome run_korvod(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const fs::path& cwd) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool cleared = env.count(name) > 0;
    for (const char* c : kCleared) cleared = cleared || name == c;
    if (!cleared) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {KORVOD_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  TempDir io;
  fs::path out = io.path() / "out", err = io.path() / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, KORVOD_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome o;
  if (rc != 0) return o;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  return o;
}

TEST(EnhancePromptModeTest, RequiredSettingsPerEndpoint) {
  TempDir cwd;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"new needs a base url", {"--enhance-prompt", "x"}, {},
       "Error: --base-url is required for 'new' endpoint\n"},
      {"old needs a token", {"--enhance-prompt", "x", "--base-url", "http://127.0.0.1:1"},
       {{"KORVO_ENHANCER_ENDPOINT", "old"}}, "Error: --token is required for 'old' endpoint\n"},
      {"unknown endpoint is new", {"--enhance-prompt", "x", "--token", "t"},
       {{"KORVO_ENHANCER_ENDPOINT", "xyz"}}, "Error: --base-url is required for 'new' endpoint\n"},
      {"claude without provider settings", {"--enhance-prompt", "x"},
       {{"KORVO_ENHANCER_ENDPOINT", "claude"}},
       "Error: Third-party endpoint configuration error: PROMPT_ENHANCER_BASE_URL environment "
       "variable is required for 'claude' endpoint\n"},
      {"gemini with a blank token", {"--enhance-prompt", "x"},
       {{"KORVO_ENHANCER_ENDPOINT", "gemini"}, {"PROMPT_ENHANCER_BASE_URL", "http://h"},
        {"PROMPT_ENHANCER_TOKEN", "  "}},
       "Error: Third-party endpoint configuration error: PROMPT_ENHANCER_TOKEN environment "
       "variable is required for 'gemini' endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run_korvod(c.args, c.env, cwd.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(EnhancePromptModeTest, ProviderAnswerIsTheOnlyOutput) {
  TestServer provider;
  ScriptedReply reply;
  reply.body =
      R"({"content":[{"type":"text","text":"Sure.\n<ravadur-enhanced-prompt>Rename parse() and run codebase-retrieval</ravadur-enhanced-prompt>"}]})";
  provider.reply("/v1/messages", reply);
  TempDir cwd;
  Outcome o = run_korvod({"--enhance-prompt", "rename parse", "--webbrowser-enhance-prompt"},
                         {{"KORVO_ENHANCER_ENDPOINT", "Claude"},
                          {"PROMPT_ENHANCER_BASE_URL", provider.url() + "/v1/"},
                          {"PROMPT_ENHANCER_TOKEN", "sk-test"},
                          {"SPDLOG_LEVEL", "info"}},
                         cwd.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Rename parse() and run search_context\n");
  EXPECT_THAT(o.err, HasSubstr("Enhance-prompt mode: enhancing prompt"));
  EXPECT_THAT(o.err, HasSubstr("Project root: \"" + fs::canonical(cwd.path()).string() + "\""));
  EXPECT_THAT(o.err, HasSubstr("Using third-party endpoint: claude"));
  EXPECT_THAT(o.err, HasSubstr("No index data found, enhancing without code context"));
  // The working directory is the project: its data directory now exists.
  EXPECT_TRUE(fs::is_directory(cwd.path() / ".korvod"));

  auto got = provider.received("/v1/messages");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("x-api-key"), "sk-test");
  EXPECT_THAT(got[0].body, HasSubstr(R"("model":"claude-sonnet-4-5-20250929")"));
}

TEST(EnhancePromptModeTest, ServiceFailureEndsWithStatusOne) {
  TestServer service;
  ScriptedReply reply;
  reply.status = 403;
  service.reply("/prompt-enhancer", reply);
  TempDir cwd;
  Outcome o = run_korvod({"--enhance-prompt", "x", "--base-url", service.url(), "--token", "t"}, {},
                         cwd.path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Access denied, token may be disabled\n");
}

// korvo-backend on a free loopback port, stopped at the end of the scope.
class Backend {
 public:
  explicit Backend(const fs::path& dir) {
    fs::create_directories(dir / "data");
    err_ = dir / "backend.err";
    std::vector<std::string> args = {KORVO_BACKEND_PATH, "--listen", "127.0.0.1:0", "--data-dir",
                                     (dir / "data").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"KORVO_BACKEND_TOKEN=secret-token", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, KORVO_BACKEND_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    std::regex listening(R"(listening on (http://127\.0\.0\.1:\d+))");
    for (int i = 0; i < 500 && url_.empty(); ++i) {
      std::smatch m;
      std::string text = slurp(err_);
      if (std::regex_search(text, m, listening)) url_ = m[1];
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Backend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& url() const { return url_; }
  std::string log() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  fs::path err_;
  std::string url_;
};

// The whole product on one machine: index a project into korvo-backend, then
// enhance a request with the chat-stream endpoint, which lists the indexed
// blobs so the backend names the relevant file.
TEST(EnhancePromptModeTest, AgainstTheLocalBackend) {
  TempDir dir;
  Backend backend(dir.path());
  ASSERT_FALSE(backend.url().empty()) << backend.log();
  fs::path project = dir.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "retry.cpp")
      << "// Delay before the next upload attempt, doubling each time.\n"
         "int retry_delay_ms(int attempt) { return 1000 << attempt; }\n";
  std::ofstream(project / "src" / "login.cpp") << "bool validate_password() { return true; }\n";
  std::vector<std::string> service = {"--base-url", backend.url(), "--token", "secret-token"};

  std::vector<std::string> index_args = {"--index-only"};
  index_args.insert(index_args.end(), service.begin(), service.end());
  Outcome indexed = run_korvod(index_args, {}, project);
  ASSERT_EQ(indexed.status, 0) << indexed.err;

  std::vector<std::string> args = {"--enhance-prompt", "make the retry delay of the upload configurable"};
  args.insert(args.end(), service.begin(), service.end());
  Outcome o = run_korvod(args, {{"KORVO_ENHANCER_ENDPOINT", "old"}}, project);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("## Goal\nMake the retry delay of the upload configurable.\n")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("- `src/retry.cpp` (lines 1-2)\n"));
  EXPECT_THAT(o.out, testing::Not(HasSubstr("login.cpp")));
  EXPECT_TRUE(o.out.ends_with("rewritten.\n")) << o.out;

  // A Chinese request through the default endpoint gets Chinese headings.
  args[1] = "\u8BA9 retry_delay_ms \u7684\u5EF6\u8FDF\u53EF\u914D\u7F6E";
  o = run_korvod(args, {}, project);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("## \u76EE\u6807\n")) << o.out;

  // A wrong token is refused by the backend and reported.
  args.back() = "wrong";
  o = run_korvod(args, {}, project);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: Token invalid or expired\n");
}

}  // namespace
