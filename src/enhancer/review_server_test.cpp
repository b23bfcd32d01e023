#include "enhancer/review_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "enhancer/review_page.h"
#include "enhancer/review_test_support.h"

namespace korvo::enhancer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using enhancer::testing::http_get;
using enhancer::testing::http_post;
using enhancer::testing::LogWatch;

// The logger name LogWatch filters on; the expected lines read as the level followed by the
// message.
constexpr const char* kTarget = "korvod::enhancer::server";

// Listening sockets on 127.0.0.1 that keep ports taken.
class PortHolder {
 public:
  // Closes every socket still held, so ports taken by a test are freed even when an assertion
  // returns early.
  ~PortHolder() {
    for (auto& [port, fd] : fds_) ::close(fd);
  }
  // Takes `port` (0: any); gives the port or 0 when it is not free.
  int take(int port) {
    // Binds a loopback socket and listens with a backlog of 1. When bind or listen fails, the
    // socket is closed and 0 returned, so callers compare the result with the port they asked for.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return 0;
    }
    // With port 0 the kernel chose the port; getsockname reads back which one it picked.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order. The (port, fd) pair is kept so that release can close by
    // port number.
    int bound = ntohs(addr.sin_port);
    fds_.emplace_back(bound, fd);
    return bound;
  }
  // Closes and drops every held socket on `port`; a port that is not held is left alone.
  void release(int port) {
    std::erase_if(fds_, [&](auto& entry) {
      if (entry.first != port) return false;
      ::close(entry.second);
      return true;
    });
  }
  // Clearing after closing means the destructor does not close the same descriptors a second time.
  void release_all() {
    for (auto& [port, fd] : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<std::pair<int, int>> fds_;
};

// A started server on a free port with the given review time.
std::unique_ptr<EnhancerServer> started_server(std::chrono::milliseconds timeout = 60s) {
  // Binding port 0 and releasing it at once leaves a port that was free a moment ago. If something
  // takes it in between, start() moves on to a later port, which is why tests read server->port()
  // afterwards.
  PortHolder probe;
  int port = probe.take(0);
  probe.release_all();
  auto server = std::make_unique<EnhancerServer>(static_cast<uint16_t>(port), timeout);
  auto started = server->start();
  // gtest's ASSERT macros only work in functions returning void, so a failed start is reported as
  // an exception instead.
  if (!started) throw std::runtime_error(started.error().message());
  return server;
}

std::string submit_body(const std::string& id, const std::string& content,
                        std::optional<std::string> action) {
  // With no action the "action" key is left out entirely, which lets tests reach the route's
  // no-action path.
  nlohmann::json body = {{"sessionId", id}, {"content", content}};
  if (action) body["action"] = *action;
  return body.dump();
}

TEST(ReviewServerTest, PortInUseMovesToTheNextAndIsKept) {
  // The two ports come from below the kernel's ephemeral range, so a connection made by a test
  // running beside this one cannot take the next port between the check and the start.
  PortHolder held;
  // Up to 50 random tries. A candidate is kept only if it can be taken and the port after it is
  // also free; otherwise it is released and the search goes on.
  std::mt19937 random(std::random_device{}());
  int taken = 0;
  for (int attempt = 0; attempt < 50 && taken == 0; ++attempt) {
    int candidate = std::uniform_int_distribution<int>(20000, 32000)(random);
    if (held.take(candidate) != candidate) continue;
    // probe lives inside the loop, so its destructor frees candidate + 1 at the end of the
    // iteration. Only `taken` stays held, and the next port is left open for start().
    PortHolder probe;
    if (probe.take(candidate + 1) == candidate + 1) {
      taken = candidate;
    } else {
      held.release(candidate);
    }
  }
  ASSERT_NE(taken, 0) << "no two free ports in a row found";
  // The first port is held, so start() has to log one warning and bind taken + 1.
  EnhancerServer server(static_cast<uint16_t>(taken), 60s);
  LogWatch log(kTarget);
  ASSERT_TRUE(server.start());
  ASSERT_EQ(server.port(), taken + 1);
  EXPECT_THAT(log.lines(), ElementsAre("warning Port " + std::to_string(taken) +
                                           " is in use, trying " + std::to_string(taken + 1),
                                       "info Enhancer server started: http://localhost:" +
                                           std::to_string(taken + 1)));
  // The session URL carries the port that was actually bound, not the configured first port.
  auto session = server.create_session("e", "o", "", {});
  EXPECT_EQ(server.session_url(session.id),
            "http://localhost:" + std::to_string(taken + 1) + "/enhance?session=" + session.id);

  // A later start keeps the running listener: no new bind, same port.
  held.release(taken);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.port(), taken + 1);
  EXPECT_EQ(http_get(taken + 1, "/api/session?session=" + session.id).status, 200);
}

TEST(ReviewServerTest, HundredPortsTakenFailsAndALaterStartRetries) {
  PortHolder held;
  std::mt19937 random(std::random_device{}());
  int base = 0;
  // Looks for 100 consecutive ports that can all be taken. `all` stops the inner loop at the first
  // failure, and release_all then drops the partial run before the next try.
  for (int attempt = 0; attempt < 30 && base == 0; ++attempt) {
    // A candidate of at most 60000 keeps the whole run, up to 60099, inside the 16-bit port range.
    int candidate = std::uniform_int_distribution<int>(20000, 60000)(random);
    bool all = true;
    for (int p = candidate; p < candidate + EnhancerServer::kPortAttempts && all; ++p) {
      all = held.take(p) == p;
    }
    if (all) {
      base = candidate;
    } else {
      held.release_all();
    }
  }
  ASSERT_NE(base, 0) << "no run of 100 free ports found";

  EnhancerServer server(static_cast<uint16_t>(base), 60s);
  {
    LogWatch log(kTarget);
    auto started = server.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Could not find available port");
    auto lines = log.lines();
    // One warning per port tried. The last one names base + 100 as the next port, even though that
    // port is never tried.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "warning Port " + std::to_string(base) + " is in use, trying " +
                                 std::to_string(base + 1));
    EXPECT_EQ(lines.back(), "warning Port " + std::to_string(base + 99) + " is in use, trying " +
                                std::to_string(base + 100));
  }
  // After a failed search, port() reports the configured first port again.
  EXPECT_EQ(server.port(), base);

  // The failed start left the server stopped: the next one searches again.
  held.release(base + 42);
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.port(), base + 42);
  EXPECT_EQ(http_get(base + 42, "/enhance").status, 200);
}

// Each case is method and target against the expected status, content type and body. Every answer,
// including 404s and OPTIONS preflights, must carry the same three CORS headers. Matching is
// exact: a trailing slash or a percent-encoded letter does not reach /enhance. A missing session
// parameter gives 400, while an empty one counts as present and gives 404.
TEST(ReviewServerTest, RoutesStatusesAndCorsHeaders) {
  auto server = started_server();
  int port = server->port();
  auto session = server->create_session("E", "O", "", {});

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string page(review_page_html());
  const Case cases[] = {
      {"OPTIONS", "/api/submit", 200, "", ""},
      {"OPTIONS", "/anything/at/all", 200, "", ""},
      {"GET", "/", 404, "text/plain", "Not Found"},
      {"GET", "/enhance", 200, "text/html; charset=utf-8", page},
      {"GET", "/enhance?session=" + session.id, 200, "text/html; charset=utf-8", page},
      {"GET", "/enhance/", 404, "text/plain", "Not Found"},
      {"GET", "/enh%61nce", 404, "text/plain", "Not Found"},
      {"POST", "/enhance", 404, "text/plain", "Not Found"},
      {"GET", "/api/submit", 404, "text/plain", "Not Found"},
      {"DELETE", "/api/session", 404, "text/plain", "Not Found"},
      {"GET", "/api/session", 400, "application/json", R"({"error":"Session ID is required"})"},
      {"GET", "/api/session?other=1", 400, "application/json",
       R"({"error":"Session ID is required"})"},
      {"GET", "/api/session?session=nope", 404, "application/json",
       R"({"error":"Session not found"})"},
      {"GET", "/api/session?session=", 404, "application/json", R"({"error":"Session not found"})"},
  };
  // Sending a raw Request allows any method, such as OPTIONS or DELETE. req.path holds the whole
  // target, query included.
  httplib::Client client("127.0.0.1", port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    auto result = client.send(req);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // httplib gives an empty string for a header that is absent, so an expected "" means the
    // answer has no Content-Type.
    EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost");
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"), "Content-Type");
  }
}

TEST(ReviewServerTest, PageIsSelfContained) {
  std::string_view page = review_page_html();
  // Nothing is fetched from elsewhere: no external scripts, styles, fonts or images.
  for (std::string_view needle : {"http://", "https://", "src=", "<link", "@import", "url("}) {
    EXPECT_EQ(page.find(needle), std::string_view::npos) << needle;
  }
}

TEST(ReviewServerTest, SessionStatusAnswer) {
  auto server = started_server(480000ms);
  int port = server->port();
  auto session = server->create_session("line 1\n\"quoted\" <b>", "orig", "User: hi", {"b1"});
  // A v4 UUID is 36 characters long and has its version digit '4' at index 14.
  ASSERT_EQ(session.id.size(), 36u);
  EXPECT_EQ(session.id[14], '4');
  auto other = server->create_session("x", "y", "", {});
  EXPECT_NE(other.id, session.id);

  auto stored = server->find_session(session.id);
  ASSERT_TRUE(stored);
  // The target repeats `session` and adds an unrelated key. The answer carries the first session's
  // prompt, so the first `session` value is the one used and other keys are ignored.
  auto answer = http_get(port, "/api/session?x=1&session=" + session.id + "&session=" + other.id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  // Newline and quotes are escaped, "<b>" is passed through unchanged, keys come in a fixed order,
  // and timeoutMs echoes the constructor's timeout.
  EXPECT_EQ(answer.body,
            R"({"enhancedPrompt":"line 1\n\"quoted\" <b>","status":"pending","createdAt":)" +
                std::to_string(stored->created_at) + R"(,"timeoutMs":480000})");
  // created_at must fall within the last minute of wall-clock time; the 60000 ms window allows for
  // slow runs.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(stored->created_at, static_cast<uint64_t>(now));
  EXPECT_GT(stored->created_at, static_cast<uint64_t>(now) - 60000);

  // Submitted but not yet collected: the session shows as completed.
  ASSERT_EQ(http_post(port, "/api/submit", submit_body(session.id, "done", "send")).status, 200);
  // A submitted session that has not yet been collected by await_decision is still found and reads
  // as completed.
  EXPECT_THAT(http_get(port, "/api/session?session=" + session.id).body,
              HasSubstr(R"("status":"completed")"));
}

// The action decides the outcome. "use_original" yields the stored original whatever the content
// is, and "end_conversation" yields kEndConversation. For example, action "send" with content
// "__USE_ORIGINAL__" becomes "the original", while "__END_CONVERSATION__" content passes through
// unchanged. An unknown or missing action behaves like "send", and content is never trimmed. Empty
// content is still answered 200, but the waiting side fails as a cancellation.
TEST(ReviewServerTest, SubmitDecisions) {
  auto server = started_server();
  int port = server->port();
  struct Case {
    std::optional<std::string> action;
    std::string content;
    std::optional<std::string> decision;  // nothing: the review fails
    std::string error;
  };
  const Case cases[] = {
      {"send", "edited text", "edited text", ""},
      {"send", "  not trimmed \n", "  not trimmed \n", ""},
      {std::nullopt, "no action", "no action", ""},
      {"something-else", "other action", "other action", ""},
      {"send", "__USE_ORIGINAL__", "the original", ""},
      {"use_original", "ignored content", "the original", ""},
      {"use_original", "__END_CONVERSATION__", "the original", ""},
      {"end_conversation", "ignored", "__END_CONVERSATION__", ""},
      {std::nullopt, "__END_CONVERSATION__", "__END_CONVERSATION__", ""},
      {"end_conversation", "__USE_ORIGINAL__", "__END_CONVERSATION__", ""},
      {"send", "", std::nullopt, "User cancelled the enhancement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action.value_or("(none)") + " / " + c.content);
    // A fresh session is needed for each case because await_decision removes the session, as the
    // check at the end of the loop confirms.
    auto session = server->create_session("enhanced", "the original", "", {});
    auto answer = http_post(port, "/api/submit", submit_body(session.id, c.content, c.action));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"success":true})");
    auto result = server->await_decision(session);
    if (c.decision) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.decision);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_FALSE(server->find_session(session.id));
  }
}

TEST(ReviewServerTest, SubmitLogsTheChoice) {
  auto server = started_server();
  LogWatch log(kTarget, spdlog::level::info);
  auto first = server->create_session("e", "o", "", {});
  http_post(server->port(), "/api/submit", submit_body(first.id, "", "use_original"));
  auto second = server->create_session("e", "o", "", {});
  http_post(server->port(), "/api/submit", submit_body(second.id, "x", "end_conversation"));
  // Each session logs three lines in order: created, the user's choice, completed.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("info Created session: " + first.id, "info User chose to use original prompt",
                  "info Session " + first.id + " completed", "info Created session: " + second.id,
                  "info User chose to end conversation",
                  "info Session " + second.id + " completed"));
}

// The first submit wins. A second submit or a re-enhance on a completed but uncollected session is
// refused with 400. Once await_decision has removed the session, the same request gets 404.
TEST(ReviewServerTest, SecondSubmitIsRefusedThenNotFound) {
  auto server = started_server();
  int port = server->port();
  auto session = server->create_session("e", "o", "", {});
  ASSERT_EQ(http_post(port, "/api/submit", submit_body(session.id, "a", "send")).status, 200);

  auto again = http_post(port, "/api/submit", submit_body(session.id, "b", "send"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"Session already completed or timed out"})");
  auto re = http_post(port, "/api/re-enhance",
                      R"({"sessionId":")" + session.id + R"(","currentPrompt":"p"})");
  EXPECT_EQ(re.status, 400);
  EXPECT_EQ(re.body, R"({"error":"Session already completed or timed out"})");

  auto result = server->await_decision(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "a");  // the first decision, not the refused one

  auto after = http_post(port, "/api/submit", submit_body(session.id, "c", "send"));
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(after.body, R"({"error":"Session not found"})");
}

TEST(ReviewServerTest, ConcurrentSubmitsOneWins) {
  auto server = started_server();
  int port = server->port();
  // Five rounds give the race more chances to show a double delivery.
  for (int round = 0; round < 5; ++round) {
    auto session = server->create_session("e", "o", "", {});
    constexpr int kSubmitters = 6;
    std::vector<std::future<enhancer::testing::Answer>> answers;
    std::atomic<bool> go{false};
    for (int i = 0; i < kSubmitters; ++i) {
      // Every thread spins on `go`, so the six posts start as close together as possible. `i` is
      // captured by value so each thread sends its own text.
      answers.push_back(std::async(std::launch::async, [&, i] {
        while (!go.load()) std::this_thread::yield();
        return http_post(port, "/api/submit",
                         submit_body(session.id, "from " + std::to_string(i), "send"));
      }));
    }
    go.store(true);
    int ok = 0;
    std::string winner;
    for (int i = 0; i < kSubmitters; ++i) {
      auto answer = answers[i].get();
      if (answer.status == 200) {
        ++ok;
        winner = "from " + std::to_string(i);
      } else {
        EXPECT_EQ(answer.status, 400);
      }
    }
    // Exactly one post gets 200 and the rest get 400, and the collected decision must be the
    // winner's content.
    EXPECT_EQ(ok, 1);
    auto result = server->await_decision(session);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, winner);
  }
}

// Each malformed body is refused with 400 "Invalid request body", including empty bodies,
// non-objects, wrong member types and trailing non-blank text. A body over kMaxBodyBytes gets the
// too-large error instead. Every refusal still carries the CORS origin header.
TEST(ReviewServerTest, BadBodies) {
  auto server = started_server();
  int port = server->port();
  auto session = server->create_session("e", "o", "", {});
  const std::string id = session.id;
  const std::string kInvalid = R"({"error":"Invalid request body"})";
  const std::string kTooLarge = R"j({"error":"Request body too large (max 1048576 bytes)"})j";

  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string expected;
  };
  // Exactly 1 MiB of valid JSON (padded with blanks) is read and decoded.
  std::string limit = R"({"sessionId":"unknown","content":"x"})";
  // Blanks after the JSON are allowed, so padding gives a valid body of exactly 1048576 bytes. It
  // is decoded and fails only on its unknown session, with 404, while one byte more is refused.
  limit.resize(EnhancerServer::kMaxBodyBytes, ' ');
  const Case cases[] = {
      {"not json", "/api/submit", "sessionId=" + id, kInvalid},
      {"empty", "/api/submit", "", kInvalid},
      {"array", "/api/submit", "[1,2]", kInvalid},
      {"missing sessionId", "/api/submit", R"({"content":"x"})", kInvalid},
      {"missing content", "/api/submit", R"({"sessionId":")" + id + R"("})", kInvalid},
      {"content not text", "/api/submit", R"({"sessionId":")" + id + R"(","content":5})", kInvalid},
      {"action not text", "/api/submit",
       R"({"sessionId":")" + id + R"(","content":"x","action":1})", kInvalid},
      {"trailing characters", "/api/submit", R"({"sessionId":")" + id + R"(","content":"x"} x)",
       kInvalid},
      {"missing currentPrompt", "/api/re-enhance", R"({"sessionId":")" + id + R"("})", kInvalid},
      {"over the limit", "/api/submit", std::string(EnhancerServer::kMaxBodyBytes + 1, ' '),
       kTooLarge},
      {"over the limit", "/api/re-enhance", std::string(EnhancerServer::kMaxBodyBytes + 1, ' '),
       kTooLarge},
      {"exactly the limit", "/api/submit", limit, R"({"error":"Session not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.path);
    auto answer = http_post(port, c.path, c.body);
    // Only the session-not-found case expects 404; every other refusal expects 400.
    EXPECT_EQ(answer.status, c.expected == R"({"error":"Session not found"})" ? 404 : 400);
    EXPECT_EQ(answer.body, c.expected);
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://localhost");
  }
  // Unknown keys are ignored, a null action counts as none; nothing above
  // touched the session.
  auto answer =
      http_post(port, "/api/submit",
                R"({"sessionId":")" + id + R"(","content":"kept","action":null,"extra":[1]})");
  EXPECT_EQ(answer.status, 200);
  // The decision arriving intact shows that none of the refused bodies reached the session.
  auto result = server->await_decision(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "kept");
}

TEST(ReviewServerTest, ChunkedBodyOverTheLimitIsRefused) {
  auto server = started_server();
  httplib::Client client("127.0.0.1", server->port());
  size_t offered = 0;
  // No length is declared; past the limit the server keeps nothing and refuses.
  auto result = client.Post(
      "/api/submit",
      [&](size_t, httplib::DataSink& sink) {
        // 3 MiB is 48 chunks of 64 KiB. Since 16 × 65536 = 1048576 exactly, the 17th chunk is the
        // first to cross the limit.
        if (offered >= 3 * EnhancerServer::kMaxBodyBytes) {
          sink.done();
          return true;
        }
        std::string chunk(64 * 1024, ' ');
        offered += chunk.size();
        // Returning sink.write's result stops the provider once writing fails, for example after
        // the server has already answered.
        return sink.write(chunk.data(), chunk.size());
      },
      "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(result->body, R"j({"error":"Request body too large (max 1048576 bytes)"})j");
}

TEST(ReviewServerTest, ReEnhance) {
  auto server = started_server();
  int port = server->port();
  // The stored history "User: context" and the two blob names must reach the callback alongside
  // the page's currentPrompt.
  auto session = server->create_session("first", "orig", "User: context", {"b1", "b2"});
  auto body = [&](const std::string& prompt) {
    return nlohmann::json{{"sessionId", session.id}, {"currentPrompt", prompt}}.dump();
  };

  auto none = http_post(port, "/api/re-enhance", body("p"));
  // With no callback registered, re-enhance answers 500 rather than failing the session.
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, R"({"error":"Enhance callback not configured"})");

  // The callback runs on a server worker thread while the test thread reads `seen`, so both sides
  // lock.
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  server->set_enhance_callback([&](const std::string& prompt, const std::string& history,
                                   const std::vector<std::string>& blobs) -> Result<std::string> {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(prompt + "|" + history + "|" + std::to_string(blobs.size()));
    }
    if (prompt == "fail") return fail("backend said no");
    return "better: " + prompt;
  });

  // The prompt reaches the callback untrimmed, and on success the session's enhancedPrompt is
  // replaced, as the following status read shows.
  auto ok = http_post(port, "/api/re-enhance", body("  my edit  "));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"enhancedPrompt":"better:   my edit  "})");
  EXPECT_THAT(http_get(port, "/api/session?session=" + session.id).body,
              HasSubstr(R"("enhancedPrompt":"better:   my edit  ")"));

  {
    LogWatch log(kTarget, spdlog::level::info);
    auto failed = http_post(port, "/api/re-enhance", body("fail"));
    EXPECT_EQ(failed.status, 500);
    // The callback's failure message is prefixed with "Enhancement failed: " in the answer and
    // logged as an error.
    EXPECT_EQ(failed.body, R"({"error":"Enhancement failed: backend said no"})");
    EXPECT_THAT(log.lines(), ElementsAre("info Re-enhancing session: " + session.id,
                                         "error Re-enhancement failed: backend said no"));
  }
  // A failure leaves the proposed prompt as it was.
  EXPECT_THAT(http_get(port, "/api/session?session=" + session.id).body,
              HasSubstr(R"("enhancedPrompt":"better:   my edit  ")"));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_THAT(seen, ElementsAre("  my edit  |User: context|2", "fail|User: context|2"));
  }

  // An id that create_session never returned gets 404 even though it is well formed.
  auto unknown =
      http_post(port, "/api/re-enhance",
                R"({"sessionId":"00000000-0000-4000-8000-000000000000","currentPrompt":"p"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Session not found"})");

  // An empty callback unregisters it.
  server->set_enhance_callback(nullptr);
  // nullptr becomes an empty std::function, which the route treats as no callback at all.
  EXPECT_EQ(http_post(port, "/api/re-enhance", body("p")).status, 500);
}

TEST(ReviewServerTest, ReEnhanceRunsWithoutBlockingOtherRequests) {
  auto server = started_server();
  int port = server->port();
  auto session = server->create_session("e", "o", "", {});
  std::promise<void> entered;
  std::promise<void> release;
  // std::function needs a copyable callable and std::future cannot be copied, so the lambda holds
  // a shared_future copy instead.
  auto release_future = release.get_future().share();
  server->set_enhance_callback(
      [&, release_future](const std::string& prompt, const std::string&,
                          const std::vector<std::string>&) -> Result<std::string> {
        // Signals that the enhancement has started, then blocks until the test releases it.
        entered.set_value();
        release_future.wait();
        return prompt + "!";
      });
  auto slow = std::async(std::launch::async, [&] {
    return http_post(port, "/api/re-enhance",
                     R"({"sessionId":")" + session.id + R"(","currentPrompt":"p"})");
  });
  // Waiting here makes the following requests truly overlap the running callback. This shows no
  // server lock is held while it runs.
  entered.get_future().wait();
  // While the enhancement runs, the session can be read and decided.
  EXPECT_EQ(http_get(port, "/api/session?session=" + session.id).status, 200);
  EXPECT_EQ(http_post(port, "/api/submit", submit_body(session.id, "decided", "send")).status, 200);
  auto result = server->await_decision(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "decided");
  // The decision has already been collected and the session removed before the callback is allowed
  // to finish.
  release.set_value();
  // The session is gone, yet the enhanced text is still answered.
  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"enhancedPrompt":"p!"})");
}

TEST(ReviewServerTest, NoDecisionTimesOut) {
  // A 300 ms review time keeps the test short. The error text still says "8 minutes", because the
  // message is fixed and not derived from the timeout.
  auto server = started_server(300ms);
  int port = server->port();
  LogWatch log(kTarget, spdlog::level::info);
  auto session = server->create_session("e", "o", "", {});
  EXPECT_THAT(http_get(port, "/api/session?session=" + session.id).body,
              HasSubstr(R"("timeoutMs":300})"));
  auto start = std::chrono::steady_clock::now();
  auto result = server->await_decision(session);
  // await_decision must wait at least the full timeout before failing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "User interaction timeout (8 minutes)");
  EXPECT_FALSE(server->find_session(session.id));
  EXPECT_EQ(log.lines().back(), "error User interaction timeout (8 minutes)");

  // Once the timeout has removed the session, a late submit finds nothing and gets 404.
  auto late = http_post(port, "/api/submit", submit_body(session.id, "late", "send"));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, R"({"error":"Session not found"})");
}

TEST(ReviewServerTest, DecisionWaitsForTheUser) {
  // The waiting side blocks until a page request delivers; requests are
  // served meanwhile.
  auto server = started_server();
  int port = server->port();
  auto session = server->create_session("e", "o", "", {});
  // `session` is captured by reference. It outlives the task, because waiting.get() runs before
  // the test returns.
  auto waiting = std::async(std::launch::async, [&] { return server->await_decision(session); });
  // Still blocked after 200 ms shows that await_decision waits for a decision rather than
  // returning early.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(http_get(port, "/api/session?session=" + session.id).status, 200);
  EXPECT_EQ(http_post(port, "/api/submit", submit_body(session.id, "go", "send")).status, 200);
  auto result = waiting.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "go");
}

}  // namespace
}  // namespace korvo::enhancer
