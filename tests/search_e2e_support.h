// Helpers for the end-to-end tests of search_context and the index-only mode:
// child processes with piped standard streams, a korvo-backend process on a
// free loopback port with its test-only fault control, an MCP session with a
// korvod server process, and small project trees in temporary directories.
// Header-only; used from the test thread only.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace korvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using korvo::TempDir;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process whose standard input is a pipe and whose standard output
// and error are collected by two reader threads.
class Process {
 public:
  // `env` is added to the current environment after removing the variables
  // that change the programs' behaviour (and any named in `env`).
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& cwd = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    std::vector<std::string> envs = environment(env);
    std::vector<char*> env_ptrs;
    for (auto& e : envs) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    int rc =
        ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn " + args[0] + " failed");
    in_ = in[1];
    err_fd_ = err[0];
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_text_, out_stream_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_text_, err_stream_); });
  }

  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      wait(10s);
    }
    close_stdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  void write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output (without "\n"), or nullopt on time-out
  // or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    bool got = changed_.wait_for(lock, timeout, [&] {
      return out_text_.find('\n', out_pos_) != std::string::npos || out_closed_;
    });
    size_t nl = out_text_.find('\n', out_pos_);
    if (!got || nl == std::string::npos) return std::nullopt;
    std::string line = out_text_.substr(out_pos_, nl - out_pos_);
    out_pos_ = nl + 1;
    return line;
  }

  // Waits until standard error holds `needle`; false on time-out.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return err_text_.find(needle) != std::string::npos; });
  }

  std::string stdout_text() {
    std::lock_guard lock(mu_);
    return out_text_;
  }
  // Standard error as far as the child has written it: a log line written
  // before a reply is here once the reply has been read, though the reader
  // thread may not have taken it from the pipe yet when this is called.
  std::string stderr_text() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] {
      if (err_stream_.closed) return true;
      int unread = 0;
      return !err_stream_.reading && ::ioctl(err_fd_, FIONREAD, &unread) == 0 && unread == 0;
    });
    return err_text_;
  }

  // The exit status (128 + signal for a signalled end), or -1 after killing
  // a process that did not end within `timeout`.
  int wait(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        exited_ = true;
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Let the readers see the end of both streams.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }

  void terminate() {
    if (!exited_) ::kill(pid_, SIGTERM);
  }

 private:
  static std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
    static const char* const kCleared[] = {"SPDLOG_LEVEL",
                                           "KORVO_HTTP_LOG",
                                           "KORVO_CONTAINER_TAG",
                                           "KORVO_BACKEND_TOKEN",
                                           "KORVO_ENHANCER_ENDPOINT",
                                           "PROMPT_ENHANCER",
                                           "PROMPT_ENHANCER_BASE_URL",
                                           "PROMPT_ENHANCER_TOKEN",
                                           "PROMPT_ENHANCER_MODEL",
                                           "WSL_INTEROP",
                                           "WSL_DISTRO_NAME",
                                           "KORVO_ENABLE_MEMORY_TOOLS",
                                           "KORVO_ENABLE_TASK_TOOLS",
                                           "KORVO_ENABLE_TASTE_TOOLS"};
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool cleared = extra.count(name) > 0;
      for (const char* c : kCleared) cleared = cleared || name == c;
      if (!cleared) out.push_back(entry);
    }
    out.push_back("NO_COLOR=1");
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
  }

  struct Stream {
    bool reading = false;  // past poll, before the bytes read are appended
    bool closed = false;
  };

  void drain(int fd, std::string& into, Stream& stream) {
    char buf[8192];
    for (;;) {
      pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno == EINTR) continue;
      {
        std::lock_guard lock(mu_);
        stream.reading = true;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      stream.reading = false;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stream.closed = true;
        if (&into == &out_text_) out_closed_ = true;
        changed_.notify_all();
        break;
      }
      into.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_text_, err_text_;
  size_t out_pos_ = 0;
  bool out_closed_ = false;
  Stream out_stream_, err_stream_;
  int err_fd_ = -1;
  std::thread out_reader_, err_reader_;
};

inline constexpr const char* kToken = "search-e2e-token";

// korvo-backend on 127.0.0.1 with a fresh data directory and the test-only
// fault control switched on.
class Backend {
 public:
  Backend()
      : process_({KORVO_BACKEND_PATH, "--listen", "127.0.0.1:0", "--data-dir",
                  (data_.path() / "data").string(), "--enable-test-faults"},
                 {{"KORVO_BACKEND_TOKEN", kToken}}) {
    const std::string marker = "listening on http://127.0.0.1:";
    if (!process_.wait_for_stderr(marker, 20s))
      throw std::runtime_error("korvo-backend did not start: " + process_.stderr_text());
    std::string err = process_.stderr_text();
    port_ = std::stoi(err.substr(err.find(marker) + marker.size()));
  }
  ~Backend() {
    process_.terminate();
    process_.wait(10s);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues one fault rule (see korvo-backend's fault control).
  void fault(const nlohmann::json& rule) {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Post("/__test/faults", {{"Authorization", std::string("Bearer ") + kToken}},
                        rule.dump(), "application/json");
    if (!res || res->status != 200)
      throw std::runtime_error("fault rule refused: " +
                               (res ? res->body : std::string("no answer")));
  }
  // Requests the backend has seen for `path` since it started.
  int requests(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get("/__test/faults", {{"Authorization", std::string("Bearer ") + kToken}});
    if (!res || res->status != 200) throw std::runtime_error("fault state unavailable");
    auto state = nlohmann::json::parse(res->body);
    return state["requests"].value(path, 0);
  }

 private:
  TempDir data_{"backend"};
  Process process_;
  int port_ = 0;
};

// korvod serving MCP on its standard streams (line framing), one call at a time.
class McpSession {
 public:
  McpSession(const std::string& base_url, std::vector<std::string> extra_args = {},
             std::map<std::string, std::string> env = {}, const std::string& token = kToken)
      : process_(args(base_url, token, std::move(extra_args)), std::move(env)) {}
  ~McpSession() {
    process_.close_stdin();
    process_.wait(30s);
  }

  // Calls a tool and gives the text of its result (or the whole reply when it
  // has no text content).
  std::string call(const std::string& tool, const nlohmann::json& arguments,
                   std::chrono::milliseconds timeout = 60s) {
    nlohmann::json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
    process_.write(request.dump() + "\n");
    auto line = process_.read_line(timeout);
    if (!line) throw std::runtime_error("no reply from korvod; stderr:\n" + process_.stderr_text());
    auto reply = nlohmann::json::parse(*line);
    if (reply.contains("result") && reply["result"].contains("content"))
      return reply["result"]["content"][0]["text"].get<std::string>();
    return reply.dump();
  }
  std::string search(const fs::path& root, const std::string& query,
                     std::chrono::milliseconds timeout = 60s) {
    return call("search_context", {{"project_root_path", root.string()}, {"query", query}},
                timeout);
  }

  Process& process() { return process_; }

 private:
  static std::vector<std::string> args(const std::string& base_url, const std::string& token,
                                       std::vector<std::string> extra) {
    std::vector<std::string> a = {KORVOD_PATH, "--base-url", base_url, "--token", token};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  Process process_;
  int id_ = 0;
};

// A small project: three source files and a .korvod directory made up front,
// so that korvod leaves .gitignore alone and the project holds these files only.
inline void make_project(const fs::path& root) {
  fs::create_directories(root / ".korvod");
  write_file(root / "src/auth/token_check.cpp",
             "// Checks the bearer token of an incoming request.\n"
             "bool verify_bearer_token(const std::string& header, const std::string& secret) {\n"
             "  return header == \"Bearer \" + secret;\n"
             "}\n");
  write_file(root / "src/net/retry.py",
             "def backoff_delay(attempt):\n"
             "    \"\"\"Exponential backoff between retries.\"\"\"\n"
             "    return 2 ** attempt\n");
  write_file(root / "README.md", "# Demo project\nA tiny service with token checks.\n");
}

}  // namespace korvo::e2e
