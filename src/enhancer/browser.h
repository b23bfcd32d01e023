// Opening the review page in the user's browser: explorer.exe under WSL
// (unless --force-xdg-open), else the desktop's URL opener. Programs are
// started directly (posix_spawnp), never through a shell: the URL is one
// argument and is not interpreted. Failures are logged, never returned.
// Thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::enhancer {

// Starts `program` (looked up on PATH unless it contains "/") with `args` as
// its arguments and its standard streams on /dev/null. With wait=false the
// program is left running (reaped in the background) and success means it
// started; with wait=true success means it exited with status 0.
Result<void> run_program(const std::string& program, const std::vector<std::string>& args,
                         bool wait);

// The desktop's URL opener: "/usr/bin/open" on macOS, "xdg-open" elsewhere.
std::string_view default_url_opener();

// The launcher's steps for given facts; PromptEnhancer::open_browser passes
// force_xdg_open from Config and whether RuntimeEnv::detect() reports WSL.
// When no browser could be opened, the URL is also written as one line to
// `notice` (standard error), whatever the log filter lets through, so that a
// user working over SSH can open it by hand.
void open_browser_with(const std::string& url, bool force_xdg_open, bool is_wsl,
                       std::FILE* notice = stderr);

}  // namespace korvo::enhancer
