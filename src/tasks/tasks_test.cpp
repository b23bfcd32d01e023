/*
 * Checks the request bodies byte for byte, then drives TasksClient against FakeBackend, a loopback
 * server that records each request and replies with whatever status and body answer() last set.
 * The handler and the test thread share the recorded requests and the scripted reply under one
 * mutex. The operation test reads seen() before and after each call, so it can prove each
 * operation sends exactly one request with the expected method, encoded target, headers and body.
 * The failure tests cover a non-2xx status, a 2xx answer that cannot be decoded, and a port where
 * nothing listens.
 */
#include "tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>

namespace korvo::tasks {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the fake backend saw of one request.
struct Seen {
  std::string method;
  std::string target;  // raw request target, before any decoding
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string user_agent;
  // Only the presence of x-request-id is kept, because the test only checks that the client never
  // sends it.
  bool has_request_id = false;
};

// A loopback server on port 0 that records every request and answers with a
// scripted status and body.
class FakeBackend {
 public:
  // One handler is registered for all four methods with the pattern ".*", so every path reaches
  // it. The constructor spins until the server is running, so the first request cannot race the
  // listener thread's startup.
  FakeBackend() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on server threads while the test calls answer() and seen(), so seen_,
      // status_ and body_ are only touched under mu_.
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{req.method, req.target, req.body, req.get_header_value("Authorization"),
                           req.get_header_value("Content-Type"), req.get_header_value("User-Agent"),
                           req.has_header("x-request-id")});
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() must come before join(), since listen_after_bind() blocks until the server is stopped.
  ~FakeBackend() {
    server_.stop();
    thread_.join();
  }

  // The scripted reply holds for every later request until it is changed; the default is 200 with
  // {"ok":true}.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the test can inspect it without holding the lock while the server keeps
  // appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = R"({"ok":true})";
};

std::shared_ptr<const Config> config_for(std::string base_url,
                                         std::string container_tag = "default") {
  auto config = std::make_shared<Config>();
  config->base_url = std::move(base_url);
  config->token = "secret-token";
  config->container_tag = std::move(container_tag);
  return config;
}

// Each case shows one rule. An empty status is still sent, while std::nullopt drops the key.
// sort_order 0 and INT64_MIN are kept. Plan blob names {"b2","a1"} are sent sorted as ["a1","b2"],
// and ask's {"b","a","b","a"} becomes ["a","b"]. In "w\"é\n" the quote and newline are escaped
// while é passes as raw bytes.
TEST(TasksBodies, KeysInOrderAndAbsentKeysLeftOut) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"group list", group_list_body(), "{}"},
      {"group create without blobs", group_create_body("Sprint", {}),
       R"({"name":"Sprint","blob_names":[]})"},
      {"group create with blobs", group_create_body("S", {"b1", "b2"}),
       R"({"name":"S","blob_names":["b1","b2"]})"},
      {"task list, no filters", task_list_body(std::nullopt, std::nullopt), "{}"},
      {"task list, group only", task_list_body("g1", std::nullopt), R"({"group_id":"g1"})"},
      {"task list, both", task_list_body("g1", "done"), R"({"group_id":"g1","status":"done"})"},
      {"task list, empty status is still sent", task_list_body(std::nullopt, ""),
       R"({"status":""})"},
      {"task add",
       task_add_body(
           "g", {{"a", std::nullopt, std::nullopt}, {"b", "done", -3}, {"c", std::nullopt, 0}}),
       R"({"group_id":"g","tasks":[{"content":"a"},{"content":"b","status":"done","sort_order":-3},)"
       R"({"content":"c","sort_order":0}]})"},
      {"update status only", task_update_body({std::nullopt, "done", std::nullopt}),
       R"({"status":"done"})"},
      {"update sort order zero", task_update_body({std::nullopt, std::nullopt, 0}),
       R"({"sort_order":0})"},
      {"update all, empty content kept", task_update_body({"", "", INT64_MIN}),
       R"({"content":"","status":"","sort_order":-9223372036854775808})"},
      {"plan without tag", plan_body("Add login", std::nullopt, {}),
       R"({"requirement":"Add login","blob_names":[]})"},
      {"plan with tag", plan_body("x", "proj", {"b2", "a1"}),
       R"({"requirement":"x","container_tag":"proj","blob_names":["a1","b2"]})"},
      {"ask without tag", ask_body("Where?", std::nullopt, {}),
       R"({"question":"Where?","blob_names":[]})"},
      {"ask with unicode and quotes", ask_body("w\"é\n", "t", {"c3"}),
       R"({"question":"w\"é\n","container_tag":"t","blob_names":["c3"]})"},
      {"ask, repeated names sent once", ask_body("q", std::nullopt, {"b", "a", "b", "a"}),
       R"({"question":"q","blob_names":["a","b"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.want);
  }
}

// Unreserved bytes such as "-_.~" pass unchanged. Only whole "." and ".." segments have their dots
// encoded, so "..." and the ".." of "../x" stay, and only the slash becomes %2F. Each byte is
// encoded on its own with uppercase hex, so UTF-8 é (C3 A9) becomes %C3%A9 and NUL becomes %00.
TEST(TasksBodies, PathSegmentEncoding) {
  struct Case {
    std::string id;
    const char* want;
  };
  const Case cases[] = {
      {"abc-123_x.y~z", "abc-123_x.y~z"},
      {"a/b", "a%2Fb"},
      {"a?b=c#d", "a%3Fb%3Dc%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../x", "..%2Fx"},
      {"...", "..."},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(encode_path_segment(c.id), c.want);
  }
}

// No server is needed, because url() only joins strings; the base's own path "/api" is kept in
// front of the request path.
TEST(TasksClientTest, UrlJoinsBaseAndPath) {
  std::optional<TasksClient> client = TasksClient::create(config_for("https://example.test/api"));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->url("/v1/tasks"), "https://example.test/api/v1/tasks");
}

// Each lambda reports whether the call succeeded against the default 200 {"ok":true} reply.
TEST(TasksClientTest, EachOperationSendsItsMethodPathAndBody) {
  FakeBackend backend;
  std::optional<TasksClient> client =
      TasksClient::create(config_for(backend.base_url(), "configured-tag"));
  ASSERT_TRUE(client);

  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body, no Content-Type
  };
  // Identifiers holding "/", "?", "#" or ".." show up percent-encoded in the raw target, so none
  // of them can alter the path or start a query.
  const Case cases[] = {
      {"list groups", [&] { return client->list_groups().has_value(); }, "POST",
       "/v1/task-groups/list", "{}"},
      {"create group", [&] { return client->create_group("G", {}).has_value(); }, "POST",
       "/v1/task-groups", R"({"name":"G","blob_names":[]})"},
      {"delete group", [&] { return client->delete_group("g/1").has_value(); }, "DELETE",
       "/v1/task-groups/g%2F1", nullptr},
      {"list tasks", [&] { return client->list_tasks(std::nullopt, std::nullopt).has_value(); },
       "POST", "/v1/tasks/list", "{}"},
      {"add tasks", [&] { return client->add_tasks("g", {{"t", std::nullopt, -1}}).has_value(); },
       "POST", "/v1/tasks", R"({"group_id":"g","tasks":[{"content":"t","sort_order":-1}]})"},
      {"update task",
       [&] {
         return client->update_task("a?b#c", {std::nullopt, "done", std::nullopt}).has_value();
       },
       "PATCH", "/v1/tasks/a%3Fb%23c", R"({"status":"done"})"},
      {"delete task a/b", [&] { return client->delete_task("a/b").has_value(); }, "DELETE",
       "/v1/tasks/a%2Fb", nullptr},
      {"delete task ..", [&] { return client->delete_task("..").has_value(); }, "DELETE",
       "/v1/tasks/%2E%2E", nullptr},
      {"plan ignores the configured tag",
       [&] { return client->plan("R", std::nullopt, {"n1"}).has_value(); }, "POST", "/agents/plan",
       R"({"requirement":"R","blob_names":["n1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after the call proves one request per operation: no retry and no extra
    // request.
    size_t before = backend.seen().size();
    EXPECT_TRUE(c.call());
    auto seen = backend.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.authorization, "Bearer secret-token");
    EXPECT_EQ(s.user_agent, "ravadur.cli/0.12.0");
    EXPECT_FALSE(s.has_request_id);
    // Bodyless DELETE requests must carry neither a body nor a Content-Type header.
    if (c.body) {
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(s.content_type, "application/json");
    } else {
      EXPECT_EQ(s.body, "");
      EXPECT_EQ(s.content_type, "");
    }
  }
}

// A 201 counts as success, and a top-level JSON array is returned as is. ask keeps only the answer
// field and ignores extra keys such as "sources".
TEST(TasksClientTest, AnswersAreDecoded) {
  FakeBackend backend;
  std::optional<TasksClient> client = TasksClient::create(config_for(backend.base_url()));
  ASSERT_TRUE(client);

  backend.answer(201, R"([{"id":"g1"}])");
  auto groups = client->list_groups();
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ((*groups)[0]["id"], "g1");

  backend.answer(200, R"({"answer":"It lives in src/a.cpp","sources":[]})");
  auto answer = client->ask("Where?", "tag", {"n1", "n2"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->answer, "It lives in src/a.cpp");
  // The caller's tag is sent between question and blob_names; the names "n1","n2" are already in
  // order and appear unchanged.
  EXPECT_EQ(backend.seen().back().body,
            R"({"question":"Where?","container_tag":"tag","blob_names":["n1","n2"]})");
}

TEST(TasksClientTest, Failures) {
  FakeBackend backend;
  std::optional<TasksClient> client = TasksClient::create(config_for(backend.base_url()));
  ASSERT_TRUE(client);

  backend.answer(404, "nope");
  auto deleted = client->delete_task("a/b");
  ASSERT_FALSE(deleted);
  // The error text carries the path exactly as sent (encoded), the status with its reason phrase,
  // and the raw body.
  EXPECT_EQ(deleted.error().message(), "request /v1/tasks/a%2Fb failed (404 Not Found): nope");

  backend.answer(500, R"({"error":"boom"})");
  auto plan = client->plan("R", std::nullopt, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            R"(request /agents/plan failed (500 Internal Server Error): {"error":"boom"})");

  // A 2xx answer that is not JSON, or an ask answer without a text answer,
  // fails with the JSON reader's text rather than succeeding with nothing.
  const std::pair<std::string, std::string> bad_answers[] = {
      {"not json", "list"},       {"", "list"},
      {R"({"text":"x"})", "ask"}, {R"({"answer":null})", "ask"},
      {R"({"answer":3})", "ask"}, {"[]", "ask"}};
  // For list, non-JSON and empty bodies both give the reader's "parse error" text. For ask, JSON
  // lacking a string answer must still fail, with a non-empty message that is not the "request ...
  // failed" status form.
  for (const auto& [body, op] : bad_answers) {
    SCOPED_TRACE(body);
    backend.answer(200, body);
    if (op == "ask") {
      auto r = client->ask("q", std::nullopt, {});
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), Not(StartsWith("request ")));
      EXPECT_FALSE(r.error().message().empty());
    } else {
      auto r = client->list_tasks(std::nullopt, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("parse error"));
    }
  }
}

TEST(TasksClientTest, TransportFailureGivesTheTransportText) {
  std::string base;
  {
    // Leaving this scope stops the server, so the port it held has no listener when the client
    // connects.
    FakeBackend gone;  // take a port, then close it
    base = gone.base_url();
  }
  std::optional<TasksClient> client = TasksClient::create(config_for(base));
  ASSERT_TRUE(client);
  auto r = client->list_groups();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  // Without a status to report, the message is the transport's own text rather than the "request
  // {path} failed" form.
  EXPECT_THAT(r.error().message(), Not(HasSubstr("request /v1")));
}

}  // namespace
}  // namespace korvo::tasks
