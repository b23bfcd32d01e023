// The plan and ask agents over real loopback HTTP: locally from the
// retrieval, and through a loopback model provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::kToken;
using ::testing::Not;
using testing::RunningServer;
using ::testing::StartsWith;
using testing::TempDir;
using json = nlohmann::json;

// kLogin shares the words password and validate with the lockout requirement, while kRetry shares
// none, so the retrieval is expected to pick the first and leave out the second.
const char* kLogin =
    "// Checks a user's password and counts failed attempts.\n"
    "bool validate_password(const User& user, std::string_view password) {\n"
    "  if (!hash_matches(user.password_hash, password)) {\n"
    "    ++user.failed_logins;\n"
    "    return false;\n"
    "  }\n"
    "  return true;\n"
    "}\n";
const char* kRetry =
    "int retry_delay_ms(int attempt) { return 1000 << attempt; }\n"
    "void send_with_retry(Request r) { for (int a = 0; a < 3; ++a) sleep(retry_delay_ms(a)); }\n";
// This file sits under tests/, and the local plan's final "Verify" step is expected to name it.
const char* kLoginTest =
    "TEST(Login, FailedPasswordCountsAttempts) {\n"
    "  EXPECT_FALSE(validate_password(user, \"wrong\"));\n"
    "}\n";

// Uploads the files; gives their blob names (empty on failure, which is
// reported).
json upload(const RunningServer& server,
            const std::vector<std::pair<std::string, std::string>>& files) {
  // Each file becomes one {path, content} entry of the batch-upload request.
  json blobs = json::array();
  for (const auto& [path, content] : files) blobs.push_back({{"path", path}, {"content", content}});
  auto [status, body] = server.post("/batch-upload", json{{"blobs", blobs}}.dump());
  EXPECT_EQ(status, 200) << body;
  // On failure an empty list is returned, so the agents then use no stored code and later checks
  // fail cleanly rather than throwing on a missing key.
  return status == 200 ? body["blob_names"] : json::array();
}

// The paths come out in code_used order, and some tests compare them exactly, so order matters.
std::vector<std::string> used_paths(const json& answer) {
  std::vector<std::string> out;
  for (const auto& c : answer["code_used"]) out.push_back(c["path"]);
  return out;
}

TEST(AgentRoutes, LocalPlanNamesTheRelevantFilesAndEndsWithVerification) {
  TempDir dir;
  RunningServer server(dir.path());
  // Two relevant files and one unrelated file go into a single upload.
  json names = upload(server, {{"src/auth/login.cpp", kLogin},
                               {"src/net/retry.cpp", kRetry},
                               {"tests/login_test.cpp", kLoginTest}});

  json request = {{"requirement", "Lock the account after five failed password validations"},
                  {"blob_names", names}};
  auto [status, plan] = server.post("/agents/plan", request.dump());
  ASSERT_EQ(status, 200) << plan;
  EXPECT_EQ(plan["mode"], "local");
  const auto& todos = plan["todos"];
  ASSERT_GE(todos.size(), 2u);
  EXPECT_THAT(todos[0]["content"].get<std::string>(), StartsWith("Update src/auth/login.cpp"));
  EXPECT_THAT(todos.back()["content"].get<std::string>(), StartsWith("Verify: "));
  EXPECT_THAT(todos.back()["content"].get<std::string>(), HasSubstr("tests/login_test.cpp"));
  auto used = used_paths(plan);
  EXPECT_THAT(used, ::testing::Contains("src/auth/login.cpp"));
  // The retry code has nothing in common with the requirement and must not be cited.
  EXPECT_THAT(used, Not(::testing::Contains("src/net/retry.cpp")));

  // The same request gives the same plan.
  request["container_tag"] = "proj";
  // The second request adds a container_tag, which the agents accept but do not use, so an
  // identical plan shows that the local mode is deterministic.
  auto again = server.post("/agents/plan", request.dump());
  EXPECT_EQ(again.second["todos"], todos);
}

TEST(AgentRoutes, LocalAnswerCitesFilesAndSnippets) {
  TempDir dir;
  RunningServer server(dir.path());
  // The question's words match only retry.cpp, so the answer cites it alone.
  json names = upload(server, {{"src/auth/login.cpp", kLogin}, {"src/net/retry.cpp", kRetry}});

  auto [status, body] =
      server.post("/agents/ask",
                  json{{"question", "How long is the retry delay?"}, {"blob_names", names}}.dump());
  ASSERT_EQ(status, 200) << body;
  const std::string answer = body["answer"];
  // A local answer lists each file with its line range, quotes the snippet, and closes with a
  // "Code used:" line.
  EXPECT_THAT(answer, HasSubstr("1. src/net/retry.cpp (lines 1-2)"));
  EXPECT_THAT(answer, HasSubstr("retry_delay_ms(int attempt)"));
  EXPECT_THAT(answer, HasSubstr("Code used: src/net/retry.cpp (lines 1-2)"));
  EXPECT_EQ(body["mode"], "local");

  auto [none_status, none] =
      server.post("/agents/ask", json{{"question", "zebra giraffe"}, {"blob_names", names}}.dump());
  ASSERT_EQ(none_status, 200);
  EXPECT_THAT(none["answer"].get<std::string>(), EndsWith("Code used: none."));
}

// One store holds several projects and older versions of edited files; an
// agent draws only on the blobs its request lists, and on none when it lists
// none.
TEST(AgentRoutes, OnlyTheListedBlobsAreUsed) {
  // The same store receives every upload in this test, which is the situation the route must
  // handle.
  TempDir dir;
  RunningServer server(dir.path());
  // old_login stores the first version of src/auth/login.cpp; project_a then stores a newer
  // version at the same path.
  json old_login = upload(server, {{"src/auth/login.cpp", kLogin}});
  json project_a =
      upload(server, {{"src/auth/login.cpp",
                       "bool check_credentials(const User& u) { return validate_password(u); }\n"},
                      {"src/net/retry.cpp", kRetry}});
  // project_b has a different path but the same function name, so only the blob list can keep it
  // apart from project_a.
  json project_b =
      upload(server,
             {{"kernel/auth/password.c", "int validate_password(struct user *u) { return 0; }\n"}});

  // A names value of nullopt leaves the key out altogether, while json(nullptr) sends null;
  // read_blob_names treats both as an empty list.
  struct Case {
    const char* name;
    const char* path;
    std::optional<json> names;
    std::vector<std::string> used;
  } cases[] = {
      {"project a", "/agents/ask", project_a, {"src/auth/login.cpp"}},
      {"project b", "/agents/ask", project_b, {"kernel/auth/password.c"}},
      {"project b plans", "/agents/plan", project_b, {"kernel/auth/password.c"}},
      {"older version", "/agents/ask", old_login, {"src/auth/login.cpp"}},
      {"empty list", "/agents/ask", json::array(), {}},
      {"empty list plans", "/agents/plan", json::array(), {}},
      {"null", "/agents/ask", json(nullptr), {}},
      {"no key", "/agents/ask", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body field depends on the agent: ask reads "question", plan reads "requirement".
    json request = {{std::string(c.path) == "/agents/ask" ? "question" : "requirement",
                     "where is validate_password called"}};
    if (c.names) request["blob_names"] = *c.names;
    auto [status, body] = server.post(c.path, request.dump());
    ASSERT_EQ(status, 200) << body;
    // The comparison is exact, so a project's answer that also cited the other project's file or
    // the other version would fail.
    EXPECT_EQ(used_paths(body), c.used) << body;
  }
  // The listed older version is the one cited, not the newer upload.
  auto [status, body] = server.post(
      "/agents/ask", json{{"question", "validate_password"}, {"blob_names", old_login}}.dump());
  // "++user.failed_logins" appears only in the older version and "check_credentials" only in the
  // newer one, so together these two checks tell which version was cited.
  EXPECT_THAT(body["answer"].get<std::string>(), HasSubstr("++user.failed_logins"));
  EXPECT_THAT(body["answer"].get<std::string>(), Not(HasSubstr("check_credentials")));
}

// Some cases fail on check order. An array body is refused as "not a JSON object" before any field
// is read. A numeric container_tag is refused before blob_names is looked at. Text that is not
// JSON is caught in read_json_body.
TEST(AgentRoutes, BadRequests) {
  TempDir dir;
  RunningServer server(dir.path());
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/agents/plan", "{}", "requirement is required"},
      {"/agents/plan", R"({"requirement":"  "})", "requirement is required"},
      {"/agents/plan", R"({"requirement":7})", "requirement is required"},
      {"/agents/plan", R"(["requirement"])", "JSON object"},
      {"/agents/ask", R"({"requirement":"x"})", "question is required"},
      {"/agents/ask", R"({"question":"x","container_tag":1})", "container_tag must be a string"},
      {"/agents/ask", "not json", "not valid JSON"},
      {"/agents/ask", R"({"question":"x","blob_names":"all"})", "blob_names must be an array"},
      {"/agents/plan", R"({"requirement":"x","blob_names":[null]})",
       "blob_names must hold only strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto [status, body] = server.post(c.path, c.body);
    EXPECT_EQ(status, 400);
    // value("error", "") gives "" when the key is missing, so the HasSubstr check fails instead of
    // the lookup throwing.
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.error));
  }
}

// A loopback chat-completions provider that records the prompts it gets.
class FakeModel {
 public:
  // Only the chat completions path is served, so the backend under test must use the "openai"
  // endpoint.
  FakeModel() {
    server_.Post("/v1/chat/completions",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   // The first message's content is recorded as the prompt the backend built.
                   prompts_.push_back(json::parse(req.body)["messages"][0]["content"]);
                   auth_ = req.get_header_value("Authorization");
                   res.status = status_;
                   // The reply is wrapped in the choices[0].message.content shape, so the backend
                   // extracts reply_ unchanged. Non-200 answers carry the same wrapped body, so
                   // the provider's text shows up inside the error message.
                   res.set_content(json{{"choices", {{{"message", {{"content", reply_}}}}}}}.dump(),
                                   "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeModel() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string reply) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> prompts_;
  std::string auth_;
  int status_ = 200;
  std::string reply_;
};

// The BackendServer is built by hand here, so options.model can point at FakeModel.
TEST(AgentRoutes, WithAModelTheModelAnswersWithTheRetrievedCode) {
  FakeModel model;
  TempDir dir;
  ServerOptions options;
  options.data_dir = dir.path();
  options.token = kToken;
  // The model key differs from kToken, the backend's own bearer token, so the auth() check shows
  // which token was forwarded to the model.
  options.model = ModelSettings{model.url(), "model-key", "m-1", "openai"};
  auto server = BackendServer::create(options);
  ASSERT_TRUE(server) << server.error().message();
  // Binding port 0 gives back the port actually chosen, which the client then connects to.
  auto port = (*server)->bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::thread serving([&] { (*server)->listen(); });
  httplib::Client client("127.0.0.1", *port);
  client.set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  auto post = [&](const char* path, const json& body) {
    auto res = client.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res);
    // A transport failure yields -1 and null. A body that is not JSON parses to a discarded value
    // rather than throwing.
    return std::make_pair(res ? res->status : -1,
                          res ? json::parse(res->body, nullptr, false) : json());
  };

  json blobs = json::array({{{"path", "src/auth/login.cpp"}, {"content", kLogin}}});
  auto [up, uploaded] = post("/batch-upload", {{"blobs", blobs}});
  ASSERT_EQ(up, 200);
  json names = uploaded["blob_names"];

  model.answer(200, "1. Add a lockout counter in src/auth/login.cpp\n2. Verify with tests\n");
  auto [status, plan] = post(
      "/agents/plan", {{"requirement", "Lock out after failed password"}, {"blob_names", names}});
  ASSERT_EQ(status, 200) << plan;
  EXPECT_EQ(plan["mode"], "model");
  EXPECT_EQ(plan["model"], "m-1");
  ASSERT_EQ(plan["todos"].size(), 2u);
  EXPECT_EQ(plan["todos"][0]["files"], json({"src/auth/login.cpp"}));
  ASSERT_EQ(model.prompts().size(), 1u);
  EXPECT_THAT(model.prompts()[0], HasSubstr("Lock out after failed password"));
  // The prompt carries the retrieved code under its path and line range; kLogin has eight lines.
  EXPECT_THAT(model.prompts()[0], HasSubstr("Path: src/auth/login.cpp (lines 1-8)"));
  EXPECT_THAT(model.prompts()[0], HasSubstr("bool validate_password"));
  EXPECT_EQ(model.auth(), "Bearer model-key");

  model.answer(200, "It counts failures in validate_password.");
  auto [ask_status, ask] = post(
      "/agents/ask", {{"question", "Where are failed passwords counted?"}, {"blob_names", names}});
  ASSERT_EQ(ask_status, 200) << ask;
  // The model's text is kept as it is, and the "Code used:" line is appended after a blank line.
  EXPECT_EQ(
      ask["answer"],
      "It counts failures in validate_password.\n\nCode used: src/auth/login.cpp (lines 1-8).");

  // A failing model is reported, not papered over with a local answer.
  model.answer(500, "overloaded");
  // This request lists no blob_names, yet it still reaches the model. The provider's 500 becomes
  // 502, with the provider's status inside the message.
  auto [failed, error] = post("/agents/ask", {{"question", "Where are failed passwords counted?"}});
  EXPECT_EQ(failed, 502);
  EXPECT_THAT(error["error"].get<std::string>(),
              HasSubstr("model request failed: OpenAI answered 500"));
  // The whole error body is searched, not just the message, so the key appears nowhere in the
  // response.
  EXPECT_THAT(error.dump(), Not(HasSubstr("model-key")));

  // A provider that echoes the key it was sent does not get it relayed.
  model.answer(400, "invalid request: header Authorization: Bearer model-key");
  // The provider's body contains the model key, and the relayed error carries "<redacted>" in its
  // place.
  auto [echoed, echo_error] =
      post("/agents/ask", {{"question", "Where are failed passwords counted?"}});
  EXPECT_EQ(echoed, 502);
  EXPECT_THAT(echo_error["error"].get<std::string>(),
              HasSubstr("invalid request: header Authorization: Bearer <redacted>"));
  EXPECT_THAT(echo_error.dump(), Not(HasSubstr("model-key")));

  (*server)->stop();
  // stop makes listen return so the serving thread can be joined before the server and FakeModel
  // are destroyed.
  serving.join();
}

}  // namespace
}  // namespace korvo::backend
