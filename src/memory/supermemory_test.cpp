/*
 * Tests the memory client: the JSON request bodies and form encoding it builds, its white-space
 * trimming, the decoding of service answers with named errors, and the HTTP calls it makes. The
 * MemoryServer fixture runs an httplib server on a free loopback port in a background thread. That
 * server records each request under a mutex and answers with whatever status and body answer()
 * last set, so each test sets the answer, makes one client call, then reads seen(). A last test
 * points a client at a closed port to check that transport failures keep their own text.
 */
#include "memory/supermemory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace korvo::memory {
namespace {

// Each body keeps a fixed key order rather than sorted order and writes every unset optional as
// null. NaN and infinite thresholds also become null. Metadata objects come out with sorted keys:
// the save full case puts b before a going in and gets a before b coming out.
TEST(SupermemoryBodies, KeysInOrderAndAbsentValuesAsNull) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } cases[] = {
      {"save bare", to_body(SaveMemoryRequest{"x", std::nullopt, std::nullopt, std::nullopt}),
       R"({"content":"x","containerTag":null,"metadata":null,"taskType":null})"},
      {"save full",
       to_body(SaveMemoryRequest{"x", "", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}}, "fix"}),
       R"({"content":"x","containerTag":"","metadata":{"a":[true,null],"b":1},"taskType":"fix"})"},
      {"list bare", to_body(ListMemoriesRequest{}),
       R"({"containerTag":null,"limit":null,"page":null,"includeContent":null})"},
      {"list full", to_body(ListMemoriesRequest{"t", 20, 3, false}),
       R"({"containerTag":"t","limit":20,"page":3,"includeContent":false})"},
      {"forget", to_body(ForgetMemoryRequest{std::nullopt, "x", "t"}),
       R"({"id":null,"content":"x","containerTag":"t"})"},
      {"profile nan", to_body(ProfileRequest{"t", std::nullopt, nan}),
       R"({"containerTag":"t","q":null,"threshold":null})"},
      {"profile value", to_body(ProfileRequest{std::nullopt, "q", 0.25}),
       R"({"containerTag":null,"q":"q","threshold":0.25})"},
      {"search nan", to_body(SearchRequest{"q", "t", std::nullopt, nan, std::nullopt}),
       R"({"q":"q","containerTag":"t","limit":null,"threshold":null,"searchMode":null})"},
      {"search infinite", to_body(SearchRequest{"q", std::nullopt, 5, -inf, "hybrid"}),
       R"({"q":"q","containerTag":null,"limit":5,"threshold":null,"searchMode":"hybrid"})"},
      {"event bare",
       to_body(MemoryEventRequest{std::nullopt, "t", "c", std::nullopt, std::nullopt}),
       R"({"containerTag":null,"type":"t","content":"c","source":null,"metadata":null})"},
      {"event metadata", to_body(MemoryEventRequest{"x", "t", "c", "s", nlohmann::json("m")}),
       R"({"containerTag":"x","type":"t","content":"c","source":"s","metadata":"m"})"},
      {"batch", to_body(BatchLearningRequest{std::nullopt, std::nullopt, {}}),
       R"({"containerTag":null,"source":null,"prompts":[]})"},
      {"batch quoting", to_body(BatchLearningRequest{"a b", "cli", {"say \"hi\"\n", "é"}}),
       "{\"containerTag\":\"a b\",\"source\":\"cli\",\"prompts\":[\"say \\\"hi\\\"\\n\",\"é\"]}"},
  };
  // SCOPED_TRACE tags any failure with the case name, so one loop still shows which row broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.want);
  }
}

// The expected outputs show the rules. Spaces become plus. Letters, digits, *, -, . and _ stay as
// they are. Every other byte, ~ included, is percent-encoded in upper-case hex. Multibyte UTF-8 is
// encoded byte by byte, so é becomes two escapes.
TEST(SupermemoryText, FormEncoding) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"team a", "team+a"},
      {"markdown", "markdown"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"x/y?z#", "x%2Fy%3Fz%23"},
      {"*-._~", "*-._%7E"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(form_encode(c.in), c.want);
  }
}

// trim_white strips only Unicode white space from both ends, including ideographic, no-break and
// em spaces. is_blank is checked against whether the trimmed text is empty, so the two functions
// must agree on every row.
TEST(SupermemoryText, BlankMeansOnlyWhiteSpace) {
  struct Case {
    const char* in;
    const char* trimmed;
  } cases[] = {
      {"", ""},          {"  \t\r\n", ""},     {"\u3000\u00a0 x \u2003", "x"},
      {" a b ", "a b"},  {"\u200b", "\u200b"},  // zero-width space is not white space
      {"\xff ", "\xff"},                        // invalid bytes are kept, not misread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white(c.in), c.trimmed);
    EXPECT_EQ(is_blank(c.in), std::string_view(c.trimmed).empty());
  }
}

// Answers may carry extra keys, which are dropped. The failure rows all go through
// parse_memory_event_response, whose error text names the missing or mistyped member, a non-object
// root, or a syntax error; an empty body counts as a syntax error.
TEST(SupermemoryAnswers, DecodeIgnoresUnknownKeysAndNamesBadMembers) {
  auto save = parse_save_memory_response(R"({"status":"queued","id":"m1","extra":[1]})");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->id, "m1");
  EXPECT_EQ(save->status, "queued");

  auto forget = parse_forget_memory_response(R"({"id":"f","forgotten":true})");
  ASSERT_TRUE(forget);
  EXPECT_TRUE(forget->forgotten);

  auto batch =
      parse_batch_learning_response(R"({"importedEvents":3,"skippedEvents":0,"status":"ok"})");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->imported_events, 3u);
  EXPECT_EQ(batch->status, "ok");

  struct Bad {
    const char* body;
    const char* error_part;
  } bad[] = {
      {R"({"status":"x"})", "missing field \"id\""},
      {R"({"id":5,"status":"x"})", "invalid type for \"id\""},
      {R"([])", "expected a JSON object"},
      {"not json", "parse error"},
      {"", "parse error"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto r = parse_memory_event_response(b.body);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(b.error_part), std::string::npos) << r.error().message();
  }
  // A negative count fails and the error names importedEvents, so counts decode only into unsigned
  // values.
  auto negative =
      parse_batch_learning_response(R"({"importedEvents":-1,"skippedEvents":0,"status":"ok"})");
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message().find("importedEvents"), std::string::npos);
  // A string where a bool is expected also fails to decode.
  EXPECT_FALSE(parse_forget_memory_response(R"({"id":"f","forgotten":"yes"})"));
}

// Pretty output uses two-space indentation, keeps the struct's member order and ends without a
// trailing newline.
TEST(SupermemoryAnswers, PrettyOneShotOutput) {
  EXPECT_EQ(to_pretty_json(MemoryEventResponse{"e1", "recorded"}),
            "{\n  \"id\": \"e1\",\n  \"status\": \"recorded\"\n}");
  EXPECT_EQ(to_pretty_json(BatchLearningResponse{2, 1, "ok"}),
            "{\n  \"importedEvents\": 2,\n  \"skippedEvents\": 1,\n  \"status\": \"ok\"\n}");
}

// Only type and content are required. An empty containerTag is kept as a present empty string
// rather than treated as absent. Unknown keys such as x are ignored, and metadata is kept as the
// parsed JSON.
TEST(SupermemoryEventText, RequiredAndOptionalMembers) {
  auto bare = parse_memory_event_request(R"({"type":"prompt_submitted","content":"hi"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->type, "prompt_submitted");
  EXPECT_EQ(bare->content, "hi");
  EXPECT_FALSE(bare->container_tag);
  EXPECT_FALSE(bare->source);
  EXPECT_FALSE(bare->metadata);

  auto full = parse_memory_event_request(
      R"({"type":"t","content":"c","containerTag":"","source":"s","metadata":{"k":[1]},"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->container_tag, "");
  EXPECT_EQ(full->source, "s");
  EXPECT_EQ(full->metadata, (nlohmann::json{{"k", {1}}}));

  struct Bad {
    const char* text;
    const char* error_part;
  } bad[] = {
      {R"({"content":"c"})", "missing field \"type\""},
      {R"({"type":"t"})", "missing field \"content\""},
      {R"({"type":1,"content":"c"})", "invalid type for \"type\""},
      {R"({"type":"t","content":"c","source":7})", "invalid type for \"source\""},
      {R"("just text")", "expected a JSON object"},
      {R"({"type":"t",)", "parse error"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = parse_memory_event_request(b.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(b.error_part), std::string::npos) << r.error().message();
  }
}

// A loopback server that answers every request with a scripted status and
// body and remembers what it received.
class MemoryServer : public ::testing::Test {
 protected:
  // Holds the fields of the most recent request; each new request overwrites all of them.
  struct Seen {
    std::string method, target, path, body, authorization, content_type, user_agent;
  };

  // The steps run in a set order. The server binds a free loopback port first so the client URL
  // can name it. The wait loop then blocks until listen_after_bind is running, so no test sends a
  // request before the server can accept it.
  void SetUp() override {
    // One handler serves GET, POST and DELETE on every path. It runs on the server thread, so mu_
    // guards the scripted answer and the record against the test thread.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = Seen{req.method,
                   req.target,
                   req.path,
                   req.body,
                   req.get_header_value("Authorization"),
                   req.get_header_value("Content-Type"),
                   req.get_header_value("User-Agent")};
      res.status = status_;
      res.set_content(answer_, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ConfigOptions options;
    // The base URL ends in a slash on purpose; the first test checks that url() still joins paths
    // without a doubled slash.
    auto config = Config::create("http://127.0.0.1:" + std::to_string(port_) + "/", "tok", options);
    ASSERT_TRUE(config) << config.error().message();
    std::optional<SupermemoryClient> client = SupermemoryClient::create(*config);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }
  void TearDown() override {
    client_.reset();  // closes the kept-alive connection, so stop() need not wait for it
    // stop() ends listen_after_bind, which lets the server thread return before it is joined.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  Seen seen_;
  std::optional<SupermemoryClient> client_;
};

// Checks the method, path, auth and content headers, user agent and body of each client operation
// against one server whose scripted answer is replaced before each call.
TEST_F(MemoryServer, EachOperationUsesItsMethodPathAndHeaders) {
  EXPECT_EQ(client_->url("/v4/search"), "http://127.0.0.1:" + std::to_string(port_) + "/v4/search");

  answer(200, R"({"id":"d1","status":"done"})");
  auto saved = client_->save_memory({"remember this", "t", std::nullopt, std::nullopt});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->id, "d1");
  Seen s = seen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/v3/documents");
  EXPECT_EQ(s.authorization, "Bearer tok");
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_EQ(s.user_agent, "ravadur.cli/0.12.0");
  EXPECT_EQ(s.body,
            R"({"content":"remember this","containerTag":"t","metadata":null,"taskType":null})");

  answer(200, R"({"id":"f1","forgotten":false})");
  auto forgot = client_->forget_memory({"f1", std::nullopt, "t"});
  ASSERT_TRUE(forgot) << forgot.error().message();
  EXPECT_FALSE(forgot->forgotten);
  s = seen();
  EXPECT_EQ(s.method, "DELETE");
  EXPECT_EQ(s.path, "/v4/memories");
  EXPECT_EQ(s.body, R"({"id":"f1","content":null,"containerTag":"t"})");

  // list, profile and search return the answer as raw JSON, so the loop only checks that a nested
  // member survives and that each call posts to its own path.
  struct JsonCall {
    const char* path;
    std::function<Result<nlohmann::json>()> call;
  } calls[] = {
      {"/v3/documents/list", [&] { return client_->list_memories({}); }},
      {"/v4/profile", [&] { return client_->profile({}); }},
      {"/v4/search", [&] { return client_->search({.q = "q"}); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    answer(200, R"({"results":[{"b":1,"a":2}]})");
    auto r = c.call();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["results"][0]["a"], 2);
    EXPECT_EQ(seen().path, c.path);
    EXPECT_EQ(seen().method, "POST");
  }

  answer(200, R"({"id":"e1","status":"recorded"})");
  ASSERT_TRUE(client_->record_event({std::nullopt, "prompt_submitted", "x", std::nullopt, {}}));
  EXPECT_EQ(seen().path, "/v4/events");

  answer(200, R"({"importedEvents":1,"skippedEvents":2,"status":"completed"})");
  // Duplicate prompts are sent as given; skipped_events is read straight from the answer, not
  // computed by the client.
  auto learned = client_->learn_batch({"t", "cli", {"a", "b", "b"}});
  ASSERT_TRUE(learned) << learned.error().message();
  EXPECT_EQ(learned->skipped_events, 2u);
  EXPECT_EQ(seen().path, "/v4/learning/batch");
}

// taste_profile sends a GET whose query form-encodes the container tag, so an ampersand or equals
// sign in the tag cannot add a second format parameter. It returns the body text unchanged, with
// its key order and spacing kept.
TEST_F(MemoryServer, TasteExportEncodesTheQueryAndKeepsTheBody) {
  answer(200, R"({"b": 1, "a": 2})");
  auto r = client_->taste_profile("team a", "json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"b": 1, "a": 2})");
  Seen s = seen();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.target, "/v4/taste/profile?containerTag=team+a&format=json");
  EXPECT_EQ(s.authorization, "Bearer tok");

  // An empty 200 body still succeeds, because this answer is not decoded as JSON.
  answer(200, "");
  ASSERT_TRUE(client_->taste_profile("a&format=x", "markdown"));
  EXPECT_EQ(seen().target, "/v4/taste/profile?containerTag=a%26format%3Dx&format=markdown");
}

// A non-2xx answer gives "request {path} failed ({code} {reason}): {body}", except for
// taste_profile, which uses its own prefix. A 200 answer that is not JSON or lacks a member fails
// with the decoder's message alone.
TEST_F(MemoryServer, FailureTexts) {
  answer(404, "nope");
  auto search = client_->search({.q = "q"});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().message(), "request /v4/search failed (404 Not Found): nope");

  answer(400, "bad type");
  auto event = client_->record_event({"t", "made_up", "c", std::nullopt, std::nullopt});
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "request /v4/events failed (400 Bad Request): bad type");

  answer(500, "down");
  auto taste = client_->taste_profile("t", "markdown");
  ASSERT_FALSE(taste);
  EXPECT_EQ(taste.error().message(), "taste profile failed (500 Internal Server Error): down");

  answer(503, "\xff\xfe");  // an unreadable body is shown with replacement characters
  auto bad_body = client_->forget_memory({"x", std::nullopt, std::nullopt});
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().message(),
            "request /v4/memories failed (503 Service Unavailable): \uFFFD\uFFFD");

  answer(200, "<html>");
  auto undecodable = client_->save_memory({.content = "x"});
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().message().find("parse error"), std::string::npos);

  answer(200, R"({"id":"x"})");
  auto incomplete = client_->save_memory({.content = "x"});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "missing field \"status\"");
}

TEST(SupermemoryTransport, UnreachableServiceGivesTheTransportText) {
  // Bind a port without listening, then close it, so nothing answers there.
  int port = 0;
  {
    // Binding port 0 lets the kernel pick a free port, which getsockname then reads back. Closing
    // the socket leaves that port with no listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  auto config = Config::create("http://127.0.0.1:" + std::to_string(port), "tok", {});
  ASSERT_TRUE(config);
  std::optional<SupermemoryClient> client = SupermemoryClient::create(*config);
  ASSERT_TRUE(client);
  auto r = client->save_memory({.content = "x"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  // Transport failures carry the transport's own text, never the prefixes used for HTTP status
  // failures.
  EXPECT_EQ(r.error().message().find("request "), std::string::npos);
  auto t = client->taste_profile("t", "markdown");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().find("taste profile failed"), std::string::npos);
}

}  // namespace
}  // namespace korvo::memory
