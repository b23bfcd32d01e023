// The browser launcher with fake opener programs on PATH: real processes,
// started without a shell.
#include "enhancer/browser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/log_capture.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace korvo::enhancer {
namespace {

namespace fs = std::filesystem;
using http::testing::LogCapture;
using testing::ElementsAre;

// The logger name used in browser.cpp, so LogCapture receives exactly the launcher's lines.
constexpr const char* kTarget = "korvod::enhancer::prompt_enhancer";

// A URL that a shell would act on in several ways.
const std::string kNastyUrl =
    "http://localhost:3000/enhance?session=a&b=$(touch PWNED);touch PWNED2 `id` 'q' \"d\" |x >y *";

// A directory used as the whole PATH, holding fake programs that record
// their arguments, one per line after the count, into <dir>/<name>.args.
class FakeBin {
 public:
  // Members are declared tmp_, dir_, path_env_, so the directory exists before dir_ binds to it.
  // PATH then names only this directory, and posix_spawnp finds only the fake programs.
  FakeBin() : path_env_("PATH", std::nullopt) { path_env_.set(dir_.string()); }

  // A program that records its arguments and exits with `status`.
  void add(const std::string& name, int status) {
    // The script writes "$#" and then each argument on its own line. The quoted "$@" keeps each
    // argument whole, so the URL arrives as one line, exactly as given.
    fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (dir_ / name).string()
                        << ".args\"\nexit " << status << "\n";
    ::chmod(file.c_str(), 0755);
  }

  // The recorded argument lines (count first), waiting briefly for programs
  // that were not awaited.
  std::vector<std::string> args(const std::string& name) const {
    fs::path file = dir_ / (name + ".args");
    // Waits up to 200 × 10 ms, two seconds, for a program that was started without waiting.
    for (int i = 0; i < 200 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the write finish
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Checks the file without waiting, so it suits programs that were awaited or ought never to run.
  bool ran(const std::string& name) const { return fs::exists(dir_ / (name + ".args")); }
  const fs::path& dir() const { return dir_; }

 private:
  TempDir tmp_{"browser"};
  const fs::path& dir_ = tmp_.path();
  ScopedEnv path_env_;
};

// A nonzero status is reported with its number. The test expects a missing program to fail at
// start even with wait=false.
TEST(RunProgramTest, ExitStatusesAndMissingPrograms) {
  FakeBin bin;
  bin.add("ok", 0);
  bin.add("bad", 3);
  EXPECT_TRUE(run_program("ok", {"x"}, true));
  auto r = run_program("bad", {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad exited with status 3");
  r = run_program("no-such-program", {}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot start no-such-program: "))
      << r.error().message();
  EXPECT_FALSE(run_program("no-such-program", {}, false));
}

TEST(OpenBrowserTest, UrlIsOneUninterpretedArgument) {
  FakeBin bin;
  bin.add("xdg-open", 0);
  // If explorer.exe were awaited, its status 1 would count as a failure and xdg-open would run as
  // well; under WSL only explorer.exe must run.
  bin.add("explorer.exe", 1);  // explorer.exe reports 1 even on success: never awaited
  auto cwd = fs::current_path();
  // The working directory moves into the fake bin, so any file a shell would create from the URL's
  // commands or redirection would land where the checks below look.
  fs::current_path(bin.dir());

  open_browser_with(kNastyUrl, /*force_xdg_open=*/false, /*is_wsl=*/false, nullptr);
  open_browser_with(kNastyUrl, /*force_xdg_open=*/false, /*is_wsl=*/true, nullptr);
  // args waits for the detached explorer.exe run to record its arguments.
  auto xdg = bin.args("xdg-open");
  auto explorer = bin.args("explorer.exe");
  fs::current_path(cwd);

  // A count of "1" followed by the URL unchanged shows it was passed as a single argument.
  EXPECT_THAT(xdg, ElementsAre("1", kNastyUrl));
  EXPECT_THAT(explorer, ElementsAre("1", kNastyUrl));
  EXPECT_FALSE(fs::exists(bin.dir() / "PWNED"));
  EXPECT_FALSE(fs::exists(bin.dir() / "PWNED2"));
  EXPECT_FALSE(fs::exists(bin.dir() / "y"));
}

// Each case picks which fake openers exist and whether xdg-open fails. It then checks which
// programs ran, whether the URL reached the notice stream, and the exact log lines. Explorer's
// failure to start adds a warning but no notice; the notice appears only when the final opener
// fails.
TEST(OpenBrowserTest, DecisionsAndMessages) {
  const std::string url = "http://localhost:3001/enhance?session=s";
  struct Case {
    const char* name;
    bool have_explorer, have_xdg, xdg_fails, force, wsl;
    bool explorer_runs, xdg_runs;
    bool notice;  // the URL written to standard error for the user
    std::vector<std::string> log;
  } cases[] = {
      {"native desktop", true, true, false, false, false, false, true, false, {}},
      {"wsl uses explorer",
       true,
       true,
       false,
       false,
       true,
       true,
       false,
       false,
       {"info WSL detected, using explorer.exe (use --force-xdg-open to override)",
        "info Opened browser via explorer.exe"}},
      {"wsl with force uses the opener", true, true, false, true, true, false, true, false, {}},
      {"wsl without explorer falls back",
       false,
       true,
       false,
       false,
       true,
       false,
       true,
       false,
       {"info WSL detected, using explorer.exe (use --force-xdg-open to override)",
        "warning Failed to open browser via explorer.exe: cannot start explorer.exe: No such file "
        "or "
        "directory, URL: " +
            url}},
      {"opener fails",
       true,
       true,
       true,
       false,
       false,
       false,
       true,
       true,
       {"warning Could not auto-open browser: xdg-open exited with status 4, URL: " + url,
        "info Please manually open: " + url}},
      {"no opener at all",
       false,
       false,
       false,
       false,
       true,
       false,
       false,
       true,
       {"info WSL detected, using explorer.exe (use --force-xdg-open to override)",
        "warning Failed to open browser via explorer.exe: cannot start explorer.exe: No such file "
        "or "
        "directory, URL: " +
            url,
        "warning Could not auto-open browser: cannot start xdg-open: No such file or directory, "
        "URL: " +
            url,
        "info Please manually open: " + url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBin bin;
    if (c.have_explorer) bin.add("explorer.exe", 0);
    // Exit status 4 shows up in the expected message "xdg-open exited with status 4".
    if (c.have_xdg) bin.add("xdg-open", c.xdg_fails ? 4 : 0);
    LogCapture log(kTarget);
    // A temporary file stands in for standard error, so the notice line can be read back after
    // rewinding.
    std::FILE* notice = std::tmpfile();
    ASSERT_NE(notice, nullptr);
    open_browser_with(url, c.force, c.wsl, notice);
    std::rewind(notice);
    std::string notice_text;
    for (int ch; (ch = std::fgetc(notice)) != EOF;) notice_text += static_cast<char>(ch);
    std::fclose(notice);
    EXPECT_EQ(
        notice_text,
        c.notice ? "korvod: could not open a browser; open the review page at " + url + "\n" : "");
    if (c.explorer_runs) {
      EXPECT_THAT(bin.args("explorer.exe"), ElementsAre("1", url));
    }
    EXPECT_EQ(bin.ran("xdg-open"), c.xdg_runs);
    EXPECT_EQ(log.lines(), c.log);
    // Without this pause, a wrongly started detached explorer.exe might not yet have written its
    // file, and the check would pass.
    if (!c.explorer_runs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(bin.ran("explorer.exe"));
    }
  }
}

}  // namespace
}  // namespace korvo::enhancer
