/*
 * Opens a URL in a browser by starting external programs directly, never through a shell.
 * run_program builds a null-terminated argv, points the child's standard streams at /dev/null and
 * calls posix_spawnp. It then either waits and turns the exit status into a Result, or hands the
 * child to a detached thread that reaps it. open_browser_with tries explorer.exe under WSL unless
 * it is forced not to, then the platform opener. On failure it logs and writes the URL to a notice
 * stream.
 */
#include "enhancer/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "index/paths.h"

// Passed to the child, so it inherits this process's environment, including PATH.
extern char** environ;

namespace korvo::enhancer {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::logger("korvod::enhancer::prompt_enhancer");
}

// Waits for `pid`, retrying on EINTR; gives the wait status or -1.
int wait_for(pid_t pid) {
  int status = 0;
  // waitpid fails with EINTR when a signal interrupts it, and the wait then starts again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Result<void> run_program(const std::string& program, const std::vector<std::string>& args,
                         bool wait) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // posix_spawnp takes non-const char* pointers; the strings are only read.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return fail("cannot start " + program + ": " + std::strerror(rc));
  }
  for (int fd : {0, 1, 2}) {
    // Each descriptor is opened on /dev/null in the child only, so the opener cannot read from or
    // write to this process's standard streams.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The actions are released before rc is checked, so they are freed on both the success and
  // failure paths.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start " + program + ": " + std::strerror(rc));

  if (!wait) {
    // Left running; reaped when it ends so that it does not linger as a zombie.
    std::thread([pid] { wait_for(pid); }).detach();
    return {};
  }
  int status = wait_for(pid);
  // errno still holds waitpid's error, because wait_for returns right after the failing call.
  if (status < 0) return fail("waiting for " + program + ": " + std::strerror(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return fail(program + " was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return fail(program + " ended abnormally");
}

std::string_view default_url_opener() {
#ifdef __APPLE__
  return "/usr/bin/open";
#else
  return "xdg-open";
#endif
}

void open_browser_with(const std::string& url, bool force_xdg_open, bool is_wsl,
                       std::FILE* notice) {
  auto log = logger();
  if (!force_xdg_open && is_wsl) {
    log->info("WSL detected, using explorer.exe (use --force-xdg-open to override)");
    auto started = run_program("explorer.exe", {url}, /*wait=*/false);
    if (started) {
      log->info("Opened browser via explorer.exe");
      return;
    }
    log->warn("Failed to open browser via explorer.exe: {}, URL: {}", started.error().message(),
              url);
  }
  // Reached both when not under WSL and after explorer.exe failed to start.
  auto opened = run_program(std::string(default_url_opener()), {url}, /*wait=*/true);
  if (!opened) {
    log->warn("Could not auto-open browser: {}, URL: {}", opened.error().message(), url);
    log->info("Please manually open: {}", url);
    if (notice) {
      std::fprintf(notice, "korvod: could not open a browser; open the review page at %s\n",
                   url.c_str());
      std::fflush(notice);
    }
  }
}

}  // namespace korvo::enhancer
