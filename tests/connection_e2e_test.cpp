// How korvod finds its service without being told: korvo-backend makes a
// private token file on its first start, korvod reads it for an address on
// this machine; a token on the command line is blanked in the process list;
// a base URL without a scheme that meets a plain-HTTP service says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvod_run.h"
#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// korvo-backend with nothing configured but its configuration directory.
struct FreshBackend {
  // Listens on port 0 so the system picks a free port, with XDG_CONFIG_HOME set to the temporary
  // config directory so the token file is created there. The port is parsed from the digits after
  // the "listening on" marker, where stoi stops at the first non-digit. config is declared before
  // process, so it is initialized first and process's environment can use it.
  explicit FreshBackend(const TempDir& home)
      : config(home.path() / "config"),
        process({KORVO_BACKEND_PATH, "--listen", "127.0.0.1:0", "--data-dir",
                 (home.path() / "data").string()},
                {{"XDG_CONFIG_HOME", config.string()}}) {
    const std::string marker = "listening on http://127.0.0.1:";
    if (!process.wait_for_stderr(marker, 20s))
      throw std::runtime_error("korvo-backend did not start: " + process.stderr_text());
    std::string err = process.stderr_text();
    port = std::stoi(err.substr(err.find(marker) + marker.size()));
  }
  ~FreshBackend() {
    process.terminate();
    process.wait(10s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  fs::path config;
  Process process;
  int port = 0;
};

// The token file must be readable and writable by its owner only, and the backend's stderr must
// not show even its first 16 characters.
TEST(Connection, KorvodUsesTheTokenFileTheBackendMade) {
  TempDir home("connection");
  FreshBackend backend(home);
  const fs::path token_file = backend.config / "korvo-backend" / "token";
  EXPECT_THAT(backend.process.stderr_text(),
              HasSubstr("created a token in " + token_file.string()));
  ASSERT_TRUE(fs::exists(token_file));
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string token = read_file(token_file);
  EXPECT_THAT(backend.process.stderr_text(), Not(HasSubstr(token.substr(0, 16))));

  TempDir project("connection-project");
  write_file(project.path() / "src" / "add.c", "int add(int a, int b) { return a + b; }\n");
  // Giving korvod the backend's XDG_CONFIG_HOME is how it finds the same token file without
  // --token.
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", backend.config.string()},
                                                  {"KORVO_BASE_URL", backend.url()}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_part;  // "" means no standard error at all
  } cases[] = {
      {"token file found by itself", {"--index-only"}, 0, ""},
      {"--token-file", {"--index-only", "--token-file", token_file.string()}, 0, ""},
      {"a wrong --token wins over the file",
       {"--index-only", "--token", "wrong-token-0123456789"},
       2,
       "Batch 1 upload failed"},
      {"no scheme towards plain HTTP",
       {"--index-only", "--base-url", "127.0.0.1:" + std::to_string(backend.port)},
       2,
       "write http://127.0.0.1:" + std::to_string(backend.port) + " for a plain-HTTP service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing .korvod before each case means no case starts with what an earlier run left in the
    // project.
    fs::remove_all(project.path() / ".korvod");
    RunResult r = run_korvod(c.args, "", env, {}, project.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_part));
    }
  }
}

// Polls /proc/PID/cmdline for up to 400 × 25 ms = 10 s until the x's appear. cmdline separates
// arguments with NUL, so the expected text is "--token", a NUL and 18 x's, one per character of
// the secret; the length argument of 8 keeps that NUL in the string.
TEST(Connection, TokenOptionIsBlankedInTheProcessList) {
  const std::string secret = "hunter2-not-for-ps";
  Process korvod({KORVOD_PATH, "--base-url", "http://127.0.0.1:9", "--token", secret}, {});
  const fs::path cmdline = "/proc/" + std::to_string(korvod.pid()) + "/cmdline";
  std::string seen;
  for (int i = 0; i < 400; ++i) {
    seen = read_file(cmdline);
    if (seen.find("xxxxxx") != std::string::npos) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_THAT(seen, Not(HasSubstr(secret)));
  EXPECT_THAT(seen, HasSubstr(std::string("--token\0", 8) + std::string(secret.size(), 'x')));
  // Closing stdin lets korvod end its session and exit with status 0.
  korvod.close_stdin();
  EXPECT_EQ(korvod.wait(10s), 0) << korvod.stderr_text();
}

}  // namespace
}  // namespace korvo::e2e
