/*
 * Tests EnhancePromptTool::execute against a scripted local HTTP server that answers
 * /prompt-enhancer. They check the returned text, the log lines under the tool's target and the
 * requests the server got. config_for points a config at that server with a fixed token, and
 * answer scripts the reply for the enhancer path. Tests that reach the enhancer hold
 * KORVO_ENHANCER_ENDPOINT with ScopedEnv for their scope. The last test runs execute on a second
 * thread and plays the user through the review server's submit API.
 */
#include "tools/enhance_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "enhancer/review_server.h"
#include "enhancer/review_test_support.h"
#include "http/log_capture.h"
#include "http/test_server.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace korvo::tools {
namespace {

namespace fs = std::filesystem;
using http::testing::LogCapture;
using http::testing::TestServer;
using testing::ElementsAre;

constexpr const char* kTarget = "korvod::tools::enhance_prompt";

std::shared_ptr<const Config> config_for(const std::string& base_url, bool webbrowser = false) {
  auto c = std::make_shared<Config>();
  c->base_url = base_url;
  c->token = "tok";
  c->webbrowser_enhance_prompt = webbrowser;
  return c;
}

void answer(TestServer& server, int status, std::string body) {
  http::testing::ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  server.reply("/prompt-enhancer", r);
}

TEST(EnhancePromptToolTest, PromptIsRequired) {
  TestServer server;
  answer(server, 200, R"({"text":"x"})");
  // Fields go in the order path, prompt, history: all absent, an empty prompt alone, and an empty
  // prompt with a path and a history.
  EnhancePromptArgs cases[] = {{}, {std::nullopt, "", std::nullopt}, {"/tmp", "", "User: hi"}};
  for (const auto& args : cases) {
    LogCapture log(kTarget);
    EXPECT_EQ(EnhancePromptTool::execute(args, config_for(server.url())),
              "Error: prompt is required");
    EXPECT_TRUE(log.lines().empty());
  }
  // No case reaches the server, since the prompt check comes before the enhancer is created.
  EXPECT_TRUE(server.received().empty());
}

TEST(EnhancePromptToolTest, EnhancesWithForwardSlashedProjectPath) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TempDir dir("tool");
  const fs::path& root = dir.path();
  std::string slashed = root.string();
  std::string backslashed = slashed;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

  TestServer server;
  answer(server, 200, R"({"text":"Improved: use codebase-retrieval"})");
  LogCapture log(kTarget);
  std::string out =
      EnhancePromptTool::execute({backslashed, "   ", "User: hi"}, config_for(server.url()));
  // The reply text is changed on the way: codebase-retrieval comes back as search_context.
  EXPECT_EQ(out, "Improved: use search_context");
  EXPECT_THAT(log.lines(),
              ElementsAre("info Executing enhance_prompt", "info Project path: " + slashed));
  EXPECT_TRUE(fs::is_directory(root / ".korvod"));  // the path was used with forward slashes

  ASSERT_EQ(server.received("/prompt-enhancer").size(), 1u);
  // The three-space prompt is sent untrimmed as the content member.
  EXPECT_THAT(server.received("/prompt-enhancer")[0].body,
              testing::HasSubstr(R"("content":"   ")"));
}

TEST(EnhancePromptToolTest, FailuresBecomeErrorText) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TestServer server;
  // A 401 reply comes back as the enhancer's error message with the Error: prefix and one error
  // log line.
  answer(server, 401, "");
  {
    LogCapture log(kTarget);
    EXPECT_EQ(
        EnhancePromptTool::execute({std::nullopt, "p", std::nullopt}, config_for(server.url())),
        "Error: Token invalid or expired");
    EXPECT_THAT(log.lines(), ElementsAre("info Executing enhance_prompt",
                                         "error Enhancement failed: Token invalid or expired"));
  }
  {
    // With the endpoint set to claude and PROMPT_ENHANCER_BASE_URL cleared, the enhancer's refusal
    // is still turned into Error: text.
    endpoint.set("claude");
    ScopedEnv base("PROMPT_ENHANCER_BASE_URL", std::nullopt);
    EXPECT_EQ(
        EnhancePromptTool::execute({std::nullopt, "p", std::nullopt}, config_for(server.url())),
        "Error: PROMPT_ENHANCER_BASE_URL environment variable is required for 'claude' endpoint");
  }
}

TEST(EnhancePromptToolTest, ReviewedModeReturnsTheUsersDecision) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TestServer server;
  answer(server, 200, R"({"text":"enhanced"})");
  enhancer::testing::FakeOpener opener;
  enhancer::testing::LogWatch log("korvod::enhancer::prompt_enhancer", spdlog::level::info);
  // execute waits for the user's decision, so it runs on another thread while this one reads the
  // review URL from the enhancer's log.
  auto running = std::async(std::launch::async, [&] {
    return EnhancePromptTool::execute({std::nullopt, "p", std::nullopt},
                                      config_for(server.url(), true));
  });
  auto url = log.wait_for("Please open in browser: ");
  ASSERT_TRUE(url) << "no review URL logged";
  const std::string query = "/enhance?session=";
  // The session id is the rest of the URL after /enhance?session=.
  std::string session = url->substr(url->find(query) + query.size());
  int port = enhancer::EnhancerServer::shared()->port();
  auto sent = enhancer::testing::http_post(
      port, "/api/submit",
      R"({"sessionId":")" + session + R"(","content":"edited by the user","action":"send"})");
  EXPECT_EQ(sent.status, 200);
  // The user's edited text wins over the server's enhanced text, though the server was still asked
  // once.
  EXPECT_EQ(running.get(), "edited by the user");
  EXPECT_EQ(server.received("/prompt-enhancer").size(), 1u);
}

}  // namespace
}  // namespace korvo::tools
