// The reviewed enhancement against a scripted indexing service, with the
// process-wide review server and the page's requests made over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "enhancer/prompt_enhancer.h"
#include "enhancer/review_server.h"
#include "enhancer/review_test_support.h"
#include "http/test_server.h"
#include "index/index_file.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace korvo::enhancer {
namespace {

namespace fs = std::filesystem;
using enhancer::testing::FakeOpener;
using enhancer::testing::http_get;
using enhancer::testing::http_post;
using enhancer::testing::LogWatch;
using http::testing::ScriptedReply;
using http::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The enhancer's logger name; LogWatch watches it to find the review URL.
constexpr const char* kTarget = "korvod::enhancer::prompt_enhancer";

ScriptedReply reply(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Like the enhancer test's Config, with the browser-review flag also turned on.
std::shared_ptr<const Config> config_for(const std::string& base_url) {
  auto c = std::make_shared<Config>();
  c->base_url = base_url;
  c->token = "tok";
  c->webbrowser_enhance_prompt = true;
  return c;
}

// The port and session id of a review URL "http://localhost:{port}/enhance?session={id}".
struct ReviewUrl {
  int port = 0;
  std::string session;
};

ReviewUrl parse_review_url(const std::string& url) {
  const std::string host = "http://localhost:";
  const std::string query = "/enhance?session=";
  size_t q = url.find(query);
  if (!url.starts_with(host) || q == std::string::npos) throw std::runtime_error("bad URL " + url);
  return {std::stoi(url.substr(host.size(), q - host.size())), url.substr(q + query.size())};
}

// The JSON body the page posts to /api/submit; action chooses what the tool returns.
std::string submit(const ReviewUrl& review, const std::string& content, const std::string& action) {
  return nlohmann::json{{"sessionId", review.session}, {"content", content}, {"action", action}}
      .dump();
}

// Two scripted replies: the first answers enhance() itself and the second answers the page's
// re-enhance.
TEST(ReviewFlowTest, EnhanceReturnsWhatTheUserDecided) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TestServer backend;
  backend.script("/prompt-enhancer", {reply(200, R"({"text":"use codebase-retrieval first"})"),
                                      reply(200, R"({"text":"second take"})")});
  FakeOpener opener;
  LogWatch log(kTarget, spdlog::level::info);
  auto enhancer = PromptEnhancer::create(config_for(backend.url()));
  ASSERT_TRUE(enhancer);

  // enhance() blocks until a decision, so it runs on another thread while the test plays the page.
  auto running = std::async(std::launch::async, [&] {
    return enhancer->enhance("fix it", "User: the login page\nAssistant: which part?",
                             std::nullopt);
  });
  // The URL is logged only after the session exists, so it can be queried at once.
  auto url = log.wait_for("Please open in browser: ");
  ASSERT_TRUE(url) << "no review URL logged";
  ReviewUrl review = parse_review_url(*url);
  EXPECT_EQ(review.session.size(), 36u);

  auto session = http_get(review.port, "/api/session?session=" + review.session);
  EXPECT_EQ(session.status, 200);
  // The page shows the finished text, not the raw reply: "codebase-retrieval" comes back as
  // "search_context".
  EXPECT_THAT(session.body, HasSubstr(R"("enhancedPrompt":"use search_context first")"));

  // Re-enhance goes through the registered function with the session's conversation.
  auto again =
      http_post(review.port, "/api/re-enhance",
                nlohmann::json{{"sessionId", review.session}, {"currentPrompt", "my edit"}}.dump());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"enhancedPrompt":"second take"})");
  auto sent = backend.received("/prompt-enhancer");
  ASSERT_EQ(sent.size(), 2u);
  auto second = nlohmann::json::parse(sent[1].body);
  // The re-enhance sends the edited prompt as the text node and the session's conversation as two
  // chat-history turns.
  EXPECT_EQ(second["nodes"][0]["text_node"]["content"], "my edit");
  EXPECT_EQ(second["chat_history"].size(), 2u);

  EXPECT_EQ(http_post(review.port, "/api/submit", submit(review, "final words", "send")).status,
            200);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "final words");

  // The opener was called once, with the logged URL.
  EXPECT_THAT(opener.calls(), ElementsAre(*url));
  // The second NEW endpoint line comes from the page's re-enhance, which runs through
  // call_prompt_enhancer_api_static.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("info Starting prompt enhancement...",
                  "warning No index data found, enhancing without code context",
                  "info Calling prompt-enhancer API...", "info Using NEW prompt-enhancer endpoint",
                  "info Enhancement complete", "info Starting Web UI for user review...",
                  "info Please open in browser: " + *url, "info Using NEW prompt-enhancer endpoint",
                  "info Prompt enhancement complete"));
  // The session no longer exists once the decision has been taken.
  EXPECT_FALSE(EnhancerServer::shared()->find_session(review.session));
}

// With the old endpoint, the first request and the re-enhance both send the index's blob names,
// sorted.
TEST(ReviewFlowTest, ReEnhanceKeepsTheCodeContext) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", "old");
  TempDir tmp("review-flow");
  const fs::path& project = tmp.path();
  fs::create_directories(project / ".korvod");
  index::IndexData data;
  data.version = index::kIndexVersion;
  data.files["b.c"] = {1, 0, 1, {"zz"}};
  data.files["a.c"] = {1, 0, 1, {"yy", "aa"}};
  auto bytes = index::encode_index(data);
  ASSERT_TRUE(bytes);
  std::ofstream(project / ".korvod" / "index.bin", std::ios::binary) << *bytes;

  TestServer backend;
  backend.reply("/chat-stream", reply(200, "data: {\"text\":\"streamed\"}\ndata: [DONE]\n"));
  FakeOpener opener;
  LogWatch log(kTarget, spdlog::level::info);
  auto enhancer = PromptEnhancer::create(config_for(backend.url()));
  ASSERT_TRUE(enhancer);
  auto running =
      std::async(std::launch::async, [&] { return enhancer->enhance("p", "", project.string()); });
  auto url = log.wait_for("Please open in browser: ");
  ASSERT_TRUE(url);
  ReviewUrl review = parse_review_url(*url);
  EXPECT_EQ(http_post(review.port, "/api/re-enhance",
                      nlohmann::json{{"sessionId", review.session}, {"currentPrompt", "q"}}.dump())
                .status,
            200);
  // use_original makes the tool return the original prompt "p" and ignore the empty content.
  EXPECT_EQ(http_post(review.port, "/api/submit", submit(review, "", "use_original")).status, 200);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "p");

  auto sent = backend.received("/chat-stream");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(nlohmann::json::parse(request.body)["blobs"]["added_blobs"],
              nlohmann::json::array({"aa", "yy", "zz"}));
  }
  EXPECT_THAT(log.lines(), ::testing::Contains("info Loaded 3 file chunks"));
}

// A 401 from the service ends enhance() with its error, and the review is never reached.
TEST(ReviewFlowTest, FailedEnhancementOpensNoReview) {
  ScopedEnv endpoint("KORVO_ENHANCER_ENDPOINT", std::nullopt);
  TestServer backend;
  backend.reply("/prompt-enhancer", reply(401, "no"));
  FakeOpener opener;
  LogWatch log(kTarget, spdlog::level::info);
  auto enhancer = PromptEnhancer::create(config_for(backend.url()));
  ASSERT_TRUE(enhancer);
  auto result = enhancer->enhance("p", "", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Token invalid or expired");
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("Please open in browser")));
  }
  EXPECT_TRUE(opener.calls().empty());
}

// Calls the review directly. The backend address is never used, because no enhancement or
// re-enhance runs.
TEST(ReviewFlowTest, EndChatReturnsTheMarker) {
  FakeOpener opener;
  LogWatch log(kTarget, spdlog::level::info);
  auto enhancer = PromptEnhancer::create(config_for("http://127.0.0.1:9"));
  ASSERT_TRUE(enhancer);
  auto running = std::async(std::launch::async, [&] {
    return enhancer->interact_with_user("enhanced", "original", "", {});
  });
  auto url = log.wait_for("Please open in browser: ");
  ASSERT_TRUE(url);
  ReviewUrl review = parse_review_url(*url);
  // The URL's port is the shared server's port, so the review used the process-wide instance.
  EXPECT_EQ(review.port, EnhancerServer::shared()->port());
  EXPECT_EQ(http_post(review.port, "/api/submit", submit(review, "", "end_conversation")).status,
            200);
  auto result = running.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "__END_CONVERSATION__");
}

}  // namespace
}  // namespace korvo::enhancer
