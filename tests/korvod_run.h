// Runs korvod once as a child process: standard input from given bytes,
// standard output and error collected whole, exit status returned. The
// environment is the test's own minus the variables that change korvod's
// behaviour, plus the ones a test names. Header-only; test thread only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace korvo::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `stdout_path` replaces the collected standard output (for example /dev/full);
// `cwd` is the working directory (by default a fresh temporary one).
inline RunResult run_korvod(const std::vector<std::string>& args, const std::string& input = {},
                            const std::map<std::string, std::string>& env = {},
                            const std::string& stdout_path = {},
                            const std::filesystem::path& cwd = {}) {
  namespace fs = std::filesystem;
  TempDir run_dir("run");
  const fs::path& dir = run_dir.path();
  {
    std::ofstream(dir / "in", std::ios::binary) << input;
  }
  std::string in = (dir / "in").string(), out = (dir / "out").string(),
              err = (dir / "err").string();
  const std::string& out_target = stdout_path.empty() ? out : stdout_path;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (name == "SPDLOG_LEVEL" || name == "NO_COLOR" || name == "PROMPT_ENHANCER" ||
        name.starts_with("KORVO_") || name.starts_with("PROMPT_ENHANCER_") || env.contains(name))
      continue;
    env_strings.push_back(entry);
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.empty() ? dir.c_str() : cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, KORVOD_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (stdout_path.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace korvo::e2e
