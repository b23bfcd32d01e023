// korvod's command line and exit statuses, run as a real process.
#include <gtest/gtest.h>

#include "korvod_run.h"
#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

TEST(KorvodCommandLine, ExitStatuses) {
  TempDir config("config");  // XDG_CONFIG_HOME without a local backend's token file
  // The path korvod reports as the local backend's token file. It lies under XDG_CONFIG_HOME, the
  // empty temporary directory, for every case.
  const std::string token_file = config.path().string() + "/korvo-backend/token";
  const std::string no_base_url =
      "Error: --base-url is required\nlooked in --base-url, KORVO_BASE_URL and " + token_file +
      ", the token file of a local korvo-backend (not there: start "
      "korvo-backend once to create it)\n";
  // Missing or unusable settings end with status 1 and an exact message. Options that exclude each
  // other, unknown values, malformed numbers, repeated options and extra arguments end with 2 and
  // are matched by a part of the message.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a part when `exact` is false
    bool exact;
  } cases[] = {
      {{}, 1, no_base_url, true},
      {{"--base-url", "http://127.0.0.1:9"},
       1,
       "Error: --token is required\nlooked in --token, --token-file, KORVO_TOKEN and " +
           token_file + " (not there)\n",
       true},
      {{"--token", "t"}, 1, no_base_url, true},
      {{"--token-file", "t"}, 1, no_base_url, true},
      {{"--base-url", "http://127.0.0.1:9", "--token-file", config.path().string() + "/none"},
       1,
       "Error: --token-file: cannot read token file " + config.path().string() +
           "/none: No such file or directory\n",
       true},
      {{"--base-url", "http://127.0.0.1:9", "--token", "t", "--token-file", "f"},
       2,
       "excludes",
       false},
      {{"--print-client-config", "emacs"}, 2, "claude-code", false},
      {{"--base-url", "http://127.0.0.1:9", "--token="}, 1, "Error: token cannot be empty\n", true},
      {{"--base-url", "http://127.0.0.1:9", "--token", ""},
       1,
       "Error: token cannot be empty\n",
       true},
      {{"--index-only", "--taste-profile"}, 2, "excludes", false},
      {{"--memory-event", "{}", "--batch-learn", "f"}, 2, "excludes", false},
      {{"--transport", "stdio"}, 2, "{auto,lsp,line}", false},
      {{"--max-lines-per-blob", "-5"}, 2, "--max-lines-per-blob", false},
      {{"--upload-timeout", "1.5"}, 2, "--upload-timeout", false},
      {{"extra"}, 2, "extra", false},
      {{"--base-url", "a", "--base-url", "b"}, 2, "--base-url", false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Standard input is empty and only XDG_CONFIG_HOME is added. run_korvod strips the test's own
    // KORVO_ variables, so none can supply a URL or token.
    RunResult r = run_korvod(c.args, {}, {{"XDG_CONFIG_HOME", config.path().string()}});
    EXPECT_EQ(r.status, c.status);
    // No case may write to standard output, whatever its status.
    EXPECT_EQ(r.out, "");
    if (c.exact)
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(KorvodCommandLine, Help) {
  // Help goes to standard output with status 0 and nothing on standard error, and it must list
  // --webbrowser-enhance-prompt.
  RunResult r = run_korvod({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Korvo MCP server for codebase indexing and semantic search"))
      << r.out;
  EXPECT_NE(r.out.find("--webbrowser-enhance-prompt"), std::string::npos);
}

}  // namespace
}  // namespace korvo::e2e
