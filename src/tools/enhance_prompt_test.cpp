#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/log_capture.h"
#include "http/test_server.h"
#include "service/test_env.h"
#include "tools/enhance_prompt.h"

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
  EnhancePromptArgs cases[] = {{}, {std::nullopt, "", std::nullopt}, {"/tmp", "", "User: hi"}};
  for (const auto& args : cases) {
    LogCapture log(kTarget);
    EXPECT_EQ(EnhancePromptTool::execute(args, config_for(server.url())), "Error: prompt is required");
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_TRUE(server.received().empty());
}

TEST(EnhancePromptToolTest, EnhancesWithForwardSlashedProjectPath) {
  service::ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  auto root = fs::temp_directory_path() / ("korvo-tool-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::string slashed = root.string();
  std::string backslashed = slashed;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

  TestServer server;
  answer(server, 200, R"({"text":"Improved: use codebase-retrieval"})");
  LogCapture log(kTarget);
  std::string out = EnhancePromptTool::execute({backslashed, "   ", "User: hi"}, config_for(server.url()));
  EXPECT_EQ(out, "Improved: use search_context");
  EXPECT_THAT(log.lines(), ElementsAre("info Executing enhance_prompt", "info Project path: " + slashed));
  EXPECT_TRUE(fs::is_directory(root / ".korvod"));  // the path was used with forward slashes
  fs::remove_all(root);

  ASSERT_EQ(server.received("/prompt-enhancer").size(), 1u);
  EXPECT_THAT(server.received("/prompt-enhancer")[0].body, testing::HasSubstr(R"("content":"   ")"));
}

TEST(EnhancePromptToolTest, FailuresBecomeErrorText) {
  service::ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TestServer server;
  answer(server, 401, "");
  {
    LogCapture log(kTarget);
    EXPECT_EQ(EnhancePromptTool::execute({std::nullopt, "p", std::nullopt}, config_for(server.url())),
              "Error: Token invalid or expired");
    EXPECT_THAT(log.lines(), ElementsAre("info Executing enhance_prompt",
                                         "error Enhancement failed: Token invalid or expired"));
  }
  {
    endpoint.set("claude");
    service::ScopedEnv base("PROMPT_ENHANCER_BASE_URL", std::nullopt);
    EXPECT_EQ(EnhancePromptTool::execute({std::nullopt, "p", std::nullopt}, config_for(server.url())),
              "Error: PROMPT_ENHANCER_BASE_URL environment variable is required for 'claude' endpoint");
  }
}

TEST(EnhancePromptToolTest, ReviewedModeSaysItIsNotAvailable) {
  TestServer server;
  answer(server, 200, R"({"text":"x"})");
  std::string out =
      EnhancePromptTool::execute({std::nullopt, "p", std::nullopt}, config_for(server.url(), true));
  EXPECT_TRUE(out.starts_with("Error: the review page is not available yet")) << out;
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace korvo::tools
