// korvod --enhance-prompt as a process: which settings each endpoint needs,
// what goes to standard output (the enhanced prompt only) and standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "http/test_server.h"
#include "korvod_run.h"
#include "search_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::e2e::Backend;
using korvo::e2e::RunResult;
using korvo::e2e::TempDir;
using korvo::http::testing::ScriptedReply;
using korvo::http::testing::TestServer;
using testing::HasSubstr;

// Runs korvod with `args` in `cwd`, the environment changed by `env`.
RunResult run_korvod(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const fs::path& cwd) {
  // Passes empty standard input and an empty stdout_path, so korvod's standard output is collected
  // into the result. korvo::e2e::run_korvod also drops SPDLOG_LEVEL, NO_COLOR and the KORVO_ and
  // PROMPT_ENHANCER_ variables of the test's own environment, so only `env` picks the endpoint.
  return korvo::e2e::run_korvod(args, {}, env, {}, cwd);
}

TEST(EnhancePromptModeTest, RequiredSettingsPerEndpoint) {
  TempDir cwd("enhance");
  // One failing configuration. `err` is the expected start of standard error, which may be
  // followed by a line saying where korvod looked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"new needs a base url",
       {"--enhance-prompt", "x"},
       {},
       "Error: --base-url is required for 'new' endpoint\n"},
      {"old needs a token",
       {"--enhance-prompt", "x", "--base-url", "http://127.0.0.1:1"},
       {{"KORVO_ENHANCER_ENDPOINT", "old"}},
       "Error: --token is required for 'old' endpoint\n"},
      {"unknown endpoint is new",
       {"--enhance-prompt", "x", "--token", "t"},
       {{"KORVO_ENHANCER_ENDPOINT", "xyz"}},
       "Error: --base-url is required for 'new' endpoint\n"},
      {"claude without provider settings",
       {"--enhance-prompt", "x"},
       {{"KORVO_ENHANCER_ENDPOINT", "claude"}},
       "Error: Third-party endpoint configuration error: PROMPT_ENHANCER_BASE_URL environment "
       "variable is required for 'claude' endpoint\n"},
      {"gemini with a blank token",
       {"--enhance-prompt", "x"},
       {{"KORVO_ENHANCER_ENDPOINT", "gemini"},
        {"PROMPT_ENHANCER_BASE_URL", "http://h"},
        {"PROMPT_ENHANCER_TOKEN", "  "}},
       "Error: Third-party endpoint configuration error: PROMPT_ENHANCER_TOKEN environment "
       "variable is required for 'gemini' endpoint\n"},
  };
  // Every case must end with status 1 and print nothing on standard output. The 'xyz' case shows
  // that an unknown endpoint name is handled as 'new', and the 'gemini' case shows that a token of
  // only spaces counts as missing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["XDG_CONFIG_HOME"] = cwd.path().string();  // no local backend's token file there
    RunResult o = run_korvod(c.args, env, cwd.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The message, then (for a missing connection setting) where korvod looked.
    ASSERT_TRUE(o.err.starts_with(c.err)) << o.err;
    // Whatever follows the expected message is either nothing or a line starting with "looked in
    // --", so no other text may trail it.
    std::string rest = o.err.substr(c.err.size());
    if (!rest.empty()) {
      EXPECT_TRUE(rest.starts_with("looked in --")) << rest;
    }
  }
}

TEST(EnhancePromptModeTest, ProviderAnswerIsTheOnlyOutput) {
  TestServer provider;
  ScriptedReply reply;
  // Worked example: the provider answers with text before the tag, and korvod prints only what is
  // inside the tag. It changes codebase-retrieval to search_context and adds a newline, as the
  // standard output check below expects.
  reply.body =
      R"({"content":[{"type":"text","text":"Sure.\n<ravadur-enhanced-prompt>Rename parse() and run codebase-retrieval</ravadur-enhanced-prompt>"}]})";
  provider.reply("/v1/messages", reply);
  TempDir cwd("enhance");
  // The endpoint name is given in mixed case and reported in lower case on standard error. The
  // base URL ends in "/v1/", yet the request must arrive at "/v1/messages".
  RunResult o = run_korvod({"--enhance-prompt", "rename parse", "--webbrowser-enhance-prompt"},
                           {{"KORVO_ENHANCER_ENDPOINT", "Claude"},
                            {"PROMPT_ENHANCER_BASE_URL", provider.url() + "/v1/"},
                            {"PROMPT_ENHANCER_TOKEN", "sk-test"},
                            {"SPDLOG_LEVEL", "info"}},
                           cwd.path());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Rename parse() and run search_context\n");
  EXPECT_THAT(o.err, HasSubstr("Enhance-prompt mode: enhancing prompt"));
  // Comparing against the canonical path keeps the check valid when the temporary directory sits
  // behind a symbolic link.
  EXPECT_THAT(o.err, HasSubstr("Project root: \"" + fs::canonical(cwd.path()).string() + "\""));
  EXPECT_THAT(o.err, HasSubstr("Using third-party endpoint: claude"));
  EXPECT_THAT(o.err, HasSubstr("No index data found, enhancing without code context"));
  // The working directory is the project: its data directory now exists.
  EXPECT_TRUE(fs::is_directory(cwd.path() / ".korvod"));

  // Exactly one request must reach the provider. It carries the token from PROMPT_ENHANCER_TOKEN
  // in the x-api-key header and a fixed model name in its body.
  auto got = provider.received("/v1/messages");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("x-api-key"), "sk-test");
  EXPECT_THAT(got[0].body, HasSubstr(R"("model":"claude-sonnet-4-5-20250929")"));
}

// A 403 from the default endpoint's path is turned into the one-line message below, with status 1
// and nothing on standard output.
TEST(EnhancePromptModeTest, ServiceFailureEndsWithStatusOne) {
  TestServer service;
  ScriptedReply reply;
  reply.status = 403;
  service.reply("/prompt-enhancer", reply);
  TempDir cwd("enhance");
  RunResult o = run_korvod({"--enhance-prompt", "x", "--base-url", service.url(), "--token", "t"},
                           {}, cwd.path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: Access denied, token may be disabled\n");
}

// The whole product on one machine: index a project into korvo-backend, then
// enhance a request with the chat-stream endpoint, which lists the indexed
// blobs so the backend names the relevant file.
TEST(EnhancePromptModeTest, AgainstTheLocalBackend) {
  TempDir dir("enhance");
  Backend backend;
  fs::path project = dir.path() / "project";
  fs::create_directories(project / "src");
  std::ofstream(project / "src" / "retry.cpp")
      << "// Delay before the next upload attempt, doubling each time.\n"
         "int retry_delay_ms(int attempt) { return 1000 << attempt; }\n";
  std::ofstream(project / "src" / "login.cpp") << "bool validate_password() { return true; }\n";
  std::vector<std::string> service = {"--base-url", backend.url(), "--token", korvo::e2e::kToken};

  std::vector<std::string> index_args = {"--index-only"};
  index_args.insert(index_args.end(), service.begin(), service.end());
  // The project must be indexed first so the enhance run has indexed blobs to list. A failed index
  // stops the test here.
  RunResult indexed = run_korvod(index_args, {}, project);
  ASSERT_EQ(indexed.status, 0) << indexed.err;

  std::vector<std::string> args = {"--enhance-prompt",
                                   "make the retry delay of the upload configurable"};
  args.insert(args.end(), service.begin(), service.end());
  RunResult o = run_korvod(args, {{"KORVO_ENHANCER_ENDPOINT", "old"}}, project);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("## Goal\nMake the retry delay of the upload configurable.\n"))
      << o.out;
  EXPECT_THAT(o.out, HasSubstr("- `src/retry.cpp` (lines 1-2)\n"));
  EXPECT_THAT(o.out, testing::Not(HasSubstr("login.cpp")));
  EXPECT_TRUE(o.out.ends_with("rewritten.\n")) << o.out;

  // A Chinese request through the default endpoint gets Chinese headings.
  args[1] = "\u8BA9 retry_delay_ms \u7684\u5EF6\u8FDF\u53EF\u914D\u7F6E";
  // No KORVO_ENHANCER_ENDPOINT is passed, and run_korvod strips any from the test's environment,
  // so this run uses the default endpoint.
  o = run_korvod(args, {}, project);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("## \u76EE\u6807\n")) << o.out;

  // A wrong token is refused by the backend and reported.
  args.back() = "wrong";
  // `service` ends with "--token" and the token, so args.back() was the token value, now replaced
  // by one the backend refuses.
  o = run_korvod(args, {}, project);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: Token invalid or expired\n");
}

}  // namespace
