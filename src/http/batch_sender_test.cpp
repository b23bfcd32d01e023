/*
 * Tests batch uploading at two levels. The first half feeds hand-built Response values straight to
 * a BatchSender. It checks the Retry-After parser, the wait schedule and outcome for each kind of
 * answer, the headers of every attempt, the WARN lines and the request-log records. The second
 * half runs a BatchUploader against a loopback TestServer with retry waits scaled down. It checks
 * concurrency, retries on the wire, transport faults, stop and cancel, latency accounting, and
 * that the full token never appears in logs or errors. The request-log tests switch the log on or
 * off through an override that is reset afterwards.
 */
#include "http/batch_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "http/indexing.h"
#include "http/log_capture.h"
#include "http/request_log.h"
#include "http/test_server.h"
#include "testing/temp_dir.h"

namespace korvo::http {
namespace {

using testing::answer;
using testing::dropped;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TestServer;
using namespace std::chrono_literals;

// The full text of this token must never show up in a log file, log line or error. The masked form
// the tests expect keeps only its start and last four characters.
constexpr char kToken[] = "tok_SECRET_0123456789abcdef";
// Smallest answer decode_blob_names accepts; it yields the names n1 and n2 that success cases
// check.
constexpr char kOkBody[] = R"({"blob_names":["n1","n2"]})";

// The table covers each rejection path of parse_retry_after. Leading or trailing whitespace fails
// the digit pass. A second '+' or any '-' is not a digit. Non-ASCII bytes and NUL fail the byte
// pass. "0" is the one input that yields 0.
TEST(RetryAfter, WholeSecondsOrOne) {
  struct Case {
    std::optional<std::string> value;
    uint64_t seconds;
  } cases[] = {
      {"7", 7},
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"120", 120},
      {"18446744073709551615", 18446744073709551615ull},  // the largest 64-bit value
      {std::nullopt, 1},
      {"", 1},
      {"+", 1},
      {"++7", 1},
      {"-5", 1},
      {"-0", 1},
      {"7.5", 1},
      {"7 ", 1},
      {" 7", 1},
      {"7\t", 1},
      {"1e3", 1},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
      {"18446744073709551616", 1},  // one past the largest
      {"99999999999999999999999", 1},
      {"\xff", 1},
      {"7\xc3\xa9", 1},
      {std::string("7\0", 2), 1},  // NUL is not visible ASCII
  };
  for (const auto& c : cases) {
    // Labels any failure with the input, or with a placeholder when the header is missing.
    SCOPED_TRACE(c.value.value_or("<missing>"));
    // Converts optional<string> to optional<string_view> by hand, since the parser takes a view
    // and nullopt must stay nullopt.
    EXPECT_EQ(parse_retry_after(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.seconds);
  }
}

// Builds a Response that came back from the server: status, body and headers set, transport
// failure left at its default. Elapsed is 10 ms unless given, which the latency checks rely on.
Response arrived(int status, std::string body = "", Headers headers = {}, int ms = 10) {
  Response r;
  r.status = static_cast<uint16_t>(status);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.elapsed = std::chrono::milliseconds(ms);
  return r;
}

constexpr TransportFailure kTimeout = TransportFailure::Timeout;
constexpr TransportFailure kRefused = TransportFailure::NoConnection;

// Builds a transport failure. The default kind Other ends as NetworkError when it happens on the
// last attempt.
Response failed(std::string error, TransportFailure why = TransportFailure::Other, int ms = 10) {
  Response r;
  r.failure = why;
  r.transport_error = std::move(error);
  r.elapsed = std::chrono::milliseconds(ms);
  return r;
}

// BatchSender tests do no I/O, so this URL is never contacted. Passing a root lets request-log
// records be written under it.
std::shared_ptr<const BatchTarget> target(
    std::optional<std::filesystem::path> root = std::nullopt) {
  return std::make_shared<BatchTarget>(
      BatchTarget{"http://127.0.0.1:9/batch-upload", kToken, "sess-0000", std::move(root)});
}

// Feeds `answers` to a sender one attempt at a time; collects the waits it
// asks for and the final outcome.
struct SenderRun {
  std::vector<int64_t> waits;
  std::optional<BatchOutcome> outcome;
  int answers_used = 0;
};
// Uses the sender the way the uploader does, calling next_request before each on_answer, and stops
// at the first final outcome. If the answers run out first, outcome stays empty and the table
// test's assertion fails.
SenderRun run(const std::vector<Response>& answers) {
  BatchSender sender(target(), "{}", 5000ms);
  SenderRun out;
  for (const Response& a : answers) {
    sender.next_request();
    ++out.answers_used;
    auto step = sender.on_answer(a);
    if (auto* retry = std::get_if<BatchSender::Retry>(&step)) {
      out.waits.push_back(retry->delay.count());
      continue;
    }
    out.outcome = std::get<BatchOutcome>(step);
    break;
  }
  return out;
}

// Each case lists the answers in order, the waits expected between them, and the final kind,
// attempt count and error. In "mixed", the 502 on attempt 0 waits 1000 ms and the failure on
// attempt 1 waits 2000 ms before the 200.
TEST(BatchSender, RetryScheduleAndOutcomes) {
  // A timeout message that names elapsed milliseconds; it must come back unchanged as the batch
  // error.
  const std::string timed_out = "Operation timed out after 5001 milliseconds with 0 bytes received";
  struct Case {
    const char* name;
    std::vector<Response> answers;
    std::vector<int64_t> waits;
    UploadOutcome outcome;
    int attempts;
    std::string error;
  } cases[] = {
      {"success at once", {arrived(200, kOkBody)}, {}, UploadOutcome::Success, 1, ""},
      {"201 counts as success", {arrived(201, kOkBody)}, {}, UploadOutcome::Success, 1, ""},
      {"retry-after 7",
       {arrived(429, "", {{"Retry-After", "7"}}), arrived(200, kOkBody)},
       {7000},
       UploadOutcome::Success,
       2,
       ""},
      {"retry-after 0 retries at once",
       {arrived(429, "", {{"retry-after", "0"}}), arrived(200, kOkBody)},
       {0},
       UploadOutcome::Success,
       2,
       ""},
      {"http-date retry-after",
       {arrived(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
        arrived(200, kOkBody)},
       {1000},
       UploadOutcome::Success,
       2,
       ""},
      {"no retry-after",
       {arrived(429), arrived(200, kOkBody)},
       {1000},
       UploadOutcome::Success,
       2,
       ""},
      {"huge retry-after is capped",
       {arrived(429, "", {{"Retry-After", "18446744073709551615"}}), arrived(200, kOkBody)},
       {300000},
       UploadOutcome::Success,
       2,
       ""},
      {"429 three times",
       {arrived(429, "", {{"Retry-After", "2"}}), arrived(429, "", {{"Retry-After", "3"}}),
        arrived(429, "", {{"Retry-After", "4"}})},
       {2000, 3000},
       UploadOutcome::RateLimited,
       3,
       "HTTP error: 429 Too Many Requests"},
      {"503 three times",
       {arrived(503), arrived(503), arrived(503)},
       {1000, 2000},
       UploadOutcome::ServerError,
       3,
       "HTTP error: 503 Service Unavailable"},
      {"500 then 200",
       {arrived(500), arrived(200, kOkBody)},
       {1000},
       UploadOutcome::Success,
       2,
       ""},
      {"timeouts",
       {failed(timed_out, kTimeout), failed(timed_out, kTimeout), failed(timed_out, kTimeout)},
       {1000, 2000},
       UploadOutcome::Timeout,
       3,
       timed_out},
      // The last attempt decides; the kind, not the words, makes a time-out.
      {"timeout last",
       {failed("x"), failed("y"), failed("Connection timed out", kTimeout)},
       {1000, 2000},
       UploadOutcome::Timeout,
       3,
       "Connection timed out"},
      {"timeout words only",
       {failed("x"), failed("y"), failed("upstream timeout")},
       {1000, 2000},
       UploadOutcome::NetworkError,
       3,
       "upstream timeout"},
      {"refused",
       {failed("Connection refused", kRefused), failed("Connection refused", kRefused),
        failed("Connection refused", kRefused)},
       {1000, 2000},
       UploadOutcome::NetworkError,
       3,
       "Connection refused"},
      {"mixed",
       {arrived(502), failed("Empty reply from server"), arrived(200, kOkBody)},
       {1000, 2000},
       UploadOutcome::Success,
       3,
       ""},
      {"400 no retry",
       {arrived(400, "bad blob")},
       {},
       UploadOutcome::ClientError,
       1,
       "HTTP error: 400 Bad Request"},
      {"401 no retry",
       {arrived(401)},
       {},
       UploadOutcome::ClientError,
       1,
       "Auth error: 401 Unauthorized"},
      {"403 no retry",
       {arrived(403)},
       {},
       UploadOutcome::ClientError,
       1,
       "Auth error: 403 Forbidden"},
      {"404 no retry",
       {arrived(404)},
       {},
       UploadOutcome::ClientError,
       1,
       "HTTP error: 404 Not Found"},
      {"408 no retry",
       {arrived(408)},
       {},
       UploadOutcome::ClientError,
       1,
       "HTTP error: 408 Request Timeout"},
      {"301 not followed is a client error",
       {arrived(301)},
       {},
       UploadOutcome::ClientError,
       1,
       "HTTP error: 301 Moved Permanently"},
      {"answer without blob_names",
       {arrived(200, R"({"names":[]})")},
       {},
       UploadOutcome::ClientError,
       1,
       "batch upload answer lacks blob_names"},
      {"answer not json",
       {arrived(200, "<html>")},
       {},
       UploadOutcome::ClientError,
       1,
       "batch upload answer is not JSON"},
      {"blob_names not text",
       {arrived(200, R"({"blob_names":[1]})")},
       {},
       UploadOutcome::ClientError,
       1,
       "batch upload answer: blob_names holds a non-text entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SenderRun r = run(c.answers);
    ASSERT_TRUE(r.outcome.has_value());
    // Checks that every scripted answer was consumed, so a sender that ended early or late fails
    // here.
    EXPECT_EQ(r.answers_used, static_cast<int>(c.answers.size()));
    EXPECT_EQ(r.waits, c.waits);
    // Compares by to_string so that a mismatch prints readable outcome names.
    EXPECT_EQ(to_string(r.outcome->outcome), to_string(c.outcome));
    EXPECT_EQ(r.outcome->attempts, c.attempts);
    EXPECT_EQ(r.outcome->error, c.error);
    // Latency is the sum of the attempts (10 ms each here), waits excluded.
    EXPECT_EQ(r.outcome->latency, std::chrono::milliseconds(10 * c.attempts));
    if (c.outcome == UploadOutcome::Success) {
      EXPECT_THAT(r.outcome->blob_names, ElementsAre("n1", "n2"));
    } else {
      EXPECT_TRUE(r.outcome->blob_names.empty());
    }
  }
}

// Each attempt is answered with 503 so the sender keeps retrying. The header list must have
// exactly five entries in a fixed order. The ids are collected in a set, whose size of 3 shows
// each attempt got a new one.
TEST(BatchSender, EachAttemptHasTheHeaderSetAndANewRequestId) {
  BatchSender sender(target(), R"({"blobs":[]})", 4321ms);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Request r = sender.next_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://127.0.0.1:9/batch-upload");
    EXPECT_EQ(r.body, R"({"blobs":[]})");
    EXPECT_EQ(r.timeout, 4321ms);
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    EXPECT_EQ(r.headers[1],
              (std::pair<std::string, std::string>{"User-Agent", "ravadur.cli/0.12.0"}));
    EXPECT_EQ(r.headers[2].first, "x-request-id");
    EXPECT_EQ(r.headers[3],
              (std::pair<std::string, std::string>{"x-request-session-id", "sess-0000"}));
    EXPECT_EQ(r.headers[4], (std::pair<std::string, std::string>{"Authorization",
                                                                 std::string("Bearer ") + kToken}));
    ids.insert(r.headers[2].second);
    sender.on_answer(arrived(503));
  }
  EXPECT_EQ(ids.size(), 3u);
}

// Three runs share one capture, and only retries warn. The final 200, the third 500 and the third
// 429 add no line. Attempt numbers count from 1, so a 429 after one refusal reads "attempt 2/3".
// Its Retry-After of 7 gives 7000 ms, and a 429 without the header gives 1000 ms.
TEST(BatchSender, WarnsOnEveryRetryWithTheExactText) {
  LogCapture capture("korvod::index::manager");
  run({failed("Connection refused"), arrived(429, "", {{"Retry-After", "7"}}),
       arrived(200, kOkBody)});
  run({arrived(503), arrived(504), arrived(500)});
  run({arrived(429), arrived(429), arrived(429)});
  EXPECT_THAT(
      capture.lines(),
      ElementsAre("warning Request failed (attempt 1/3): Connection refused, retrying in 1000ms...",
                  "warning Rate limited (attempt 2/3), retrying in 7000ms...",
                  "warning Server error (attempt 1/3), retrying in 1000ms...",
                  "warning Server error (attempt 2/3), retrying in 2000ms...",
                  "warning Rate limited (attempt 1/3), retrying in 1000ms...",
                  "warning Rate limited (attempt 2/3), retrying in 1000ms..."));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits a request-log file into records and returns the timestamp of each.
std::vector<std::string> timestamps(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = text.find("\n["); pos != std::string::npos; pos = text.find("\n[", pos + 1))
    out.push_back(text.substr(pos + 2, text.find("] ", pos) - pos - 2));
  return out;
}

// Turns the request log on for one scope and restores the default override when destroyed.
struct LogOn {
  LogOn() { request_log::override_enabled_for_testing(true); }
  ~LogOn() { request_log::override_enabled_for_testing(std::nullopt); }
};

// Retry-After "x" parses to 1, so the first record reads 1000 ms, and the 0xff header value is
// logged as <binary>. The transport failure record has no response part. Only the 200 record
// carries a body, because a 429 is logged without one. Timestamps are read back from the file and
// passed to format_record, so the whole text can be compared exactly.
TEST(BatchSender, WritesOneRequestLogRecordPerAttempt) {
  LogOn on;
  TempDir dir;
  BatchSender sender(target(dir.path()), R"({"blobs":[{"path":"a","content":"b"}]})", 1000ms);
  std::vector<Request> requests;
  std::vector<Response> answers = {arrived(429, "", {{"Retry-After", "x"}, {"X-Raw", "\xff"}}, 11),
                                   failed("Empty reply from server", TransportFailure::Other, 12),
                                   arrived(200, kOkBody, {}, 13)};
  for (const Response& a : answers) {
    requests.push_back(sender.next_request());
    sender.on_answer(a);
  }
  std::string text = read_file(dir.path() / ".korvod" / "http_requests.log");
  auto ts = timestamps(text);
  ASSERT_EQ(ts.size(), 3u);
  using request_log::format_record;
  using request_log::from_request;
  using request_log::LoggedResponse;
  std::string expected =
      format_record(from_request(requests[0]),
                    LoggedResponse{429, {{"Retry-After", "x"}, {"X-Raw", "<binary>"}}, {}}, 11ms,
                    "Rate limited, retrying in 1000ms", ts[0]) +
      format_record(from_request(requests[1]), std::nullopt, 12ms, "Empty reply from server",
                    ts[1]) +
      format_record(from_request(requests[2]), LoggedResponse{200, {}, kOkBody}, 13ms, std::nullopt,
                    ts[2]);
  EXPECT_EQ(text, expected);
  // The full token is absent, and the Authorization header appears only in its masked form.
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  EXPECT_THAT(text, HasSubstr("Authorization: Bearer tok_...cdef\n"));
}

// Bodies are logged only for 2xx and 400 answers. "{}" lacks blob_names, so the 200 case logs its
// body with the error "HTTP error: 200 OK". The 400 case logs its body with no error.
TEST(BatchSender, LogsBodiesOnlyWhereTheAnswerWasRead) {
  LogOn on;
  struct Case {
    Response answer;
    bool body_logged;
    std::optional<std::string> error;
  } cases[] = {
      {arrived(400, "bad blob"), true, std::nullopt},
      {arrived(200, "{}"), true, "HTTP error: 200 OK"},
      {arrived(401, "who?"), false, "Auth error"},
      {arrived(404, "nope"), false, "HTTP error: 404 Not Found"},
      {arrived(503, "busy"), false, "Server error, retrying in 1000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    TempDir dir;
    BatchSender sender(target(dir.path()), "{}", 1000ms);
    Request request = sender.next_request();
    sender.on_answer(c.answer);
    std::string text = read_file(dir.path() / ".korvod" / "http_requests.log");
    auto ts = timestamps(text);
    ASSERT_EQ(ts.size(), 1u);
    request_log::LoggedResponse logged{c.answer.status, {}, std::nullopt};
    if (c.body_logged) logged.body = c.answer.body;
    EXPECT_EQ(text, request_log::format_record(request_log::from_request(request), logged, 10ms,
                                               c.error, ts[0]));
  }
}

// The absence of the .korvod directory shows that a disabled log does not even create its folder.
TEST(BatchSender, SwitchedOffLogWritesNothing) {
  request_log::override_enabled_for_testing(false);
  TempDir dir;
  BatchSender sender(target(dir.path()), "{}", 1000ms);
  sender.next_request();
  sender.on_answer(arrived(503));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".korvod"));
  request_log::override_enabled_for_testing(std::nullopt);
}

// ---- The uploader against a real loopback server --------------------------

class Uploader : public ::testing::Test {
 protected:
  // Scales retry waits so that 1000 ms and 2000 ms become 10 ms and 20 ms. TearDown restores 1.0
  // for other tests.
  void SetUp() override { set_retry_wait_scale_for_testing(0.01); }  // 1000 ms waits become 10 ms
  void TearDown() override { set_retry_wait_scale_for_testing(1.0); }

  BatchUploader make(std::string url, std::optional<std::filesystem::path> root = std::nullopt) {
    Client client = Client::create(Profile::Indexing);
    auto up = BatchUploader::create(
        client, std::make_shared<BatchTarget>(BatchTarget{url + "/batch-upload", kToken,
                                                          get_session_id(SessionKind::IndexManager),
                                                          std::move(root)}));
    EXPECT_TRUE(up.has_value());
    return std::move(*up);
  }

  // Loops until wait_one returns nullopt, which happens without a stop callback only once nothing
  // is in flight.
  std::vector<BatchUploader::Finished> drain(BatchUploader& up) {
    std::vector<BatchUploader::Finished> out;
    while (auto f = up.wait_one()) out.push_back(std::move(*f));
    EXPECT_EQ(up.in_flight(), 0u);
    return out;
  }

  TestServer server_;
};

// The 503 triggers a 1000 ms wait and the 429 with Retry-After 1 another 1000 ms, both scaled to
// 10 ms. The third request succeeds, so the outcome reports 3 attempts.
TEST_F(Uploader, RetriedBatchCarriesANewRequestIdAndTheSameSession) {
  server_.script("/batch-upload",
                 {answer(503), answer(429).with_header("Retry-After", "1"), answer(200, kOkBody)});
  BatchUploader up = make(server_.url());
  up.start(4, R"({"blobs":[]})", 5000ms);
  auto done = drain(up);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].tag, 4u);
  EXPECT_TRUE(done[0].outcome.success());
  EXPECT_THAT(done[0].outcome.blob_names, ElementsAre("n1", "n2"));
  EXPECT_EQ(done[0].outcome.attempts, 3);

  auto got = server_.received("/batch-upload");
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : got) {
    ids.insert(r.header("x-request-id").value_or(""));
    EXPECT_EQ(r.header("x-request-session-id"), get_session_id(SessionKind::IndexManager));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "ravadur.cli/0.12.0");
    EXPECT_EQ(r.body, R"({"blobs":[]})");
  }
  EXPECT_EQ(ids.size(), 3u);
  // Each request id must be 36 characters long.
  for (const auto& id : ids) EXPECT_EQ(id.size(), 36u);
}

// Each reply is held for 300 ms. The server can have all three requests before the first answer
// returns only if the batches were sent concurrently, not one after another.
TEST_F(Uploader, KeepsSeveralBatchesInFlight) {
  server_.reply("/batch-upload", answer(200, kOkBody).after(300ms));
  BatchUploader up = make(server_.url());
  for (uint64_t tag = 0; tag < 3; ++tag) up.start(tag, "{}", 5000ms);
  EXPECT_EQ(up.in_flight(), 3u);
  auto first = up.wait_one();
  ASSERT_TRUE(first.has_value());
  // All three were on the wire before the first answer came back.
  EXPECT_EQ(server_.received("/batch-upload").size(), 3u);
  EXPECT_EQ(up.in_flight(), 2u);
  auto rest = drain(up);
  ASSERT_EQ(rest.size(), 2u);
  std::set<uint64_t> tags = {first->tag, rest[0].tag, rest[1].tag};
  EXPECT_EQ(tags, (std::set<uint64_t>{0, 1, 2}));
}

// Each attempt has a 200 ms time-out. A server that never answers times out three times, and a
// truncated body fails the transfer as a NetworkError. The non-UTF-8 Retry-After parses to 1, so
// three 429s end RateLimited. A 401 or a 200 without blob_names ends after one request. Every case
// connected, so never_connected stays false.
TEST_F(Uploader, ServerFaultsEndInTheirOutcome) {
  struct Case {
    const char* name;
    testing::ScriptedReply reply;
    UploadOutcome outcome;
    int requests;
  } cases[] = {
      {"never answers", answer(200, kOkBody).after(10min), UploadOutcome::Timeout, 3},
      {"drops the connection", dropped(), UploadOutcome::NetworkError, 3},
      {"truncated body", answer(200, R"({"blob_names":["n1)").truncated_at(5000),
       UploadOutcome::NetworkError, 3},
      {"non-UTF-8 Retry-After", answer(429).with_header("Retry-After", "\xff\xfe"),
       UploadOutcome::RateLimited, 3},
      {"401", answer(401, "no"), UploadOutcome::ClientError, 1},
      {"no blob_names", answer(200, "{}"), UploadOutcome::ClientError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.reply("/batch-upload", c.reply);
    BatchUploader up = make(server.url());
    up.start(1, "{}", 200ms);
    auto done = drain(up);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(to_string(done[0].outcome.outcome), to_string(c.outcome));
    EXPECT_EQ(server.received("/batch-upload").size(), static_cast<size_t>(c.requests));
    EXPECT_THAT(done[0].outcome.error, Not(HasSubstr(kToken)));
    EXPECT_FALSE(done[0].outcome.never_connected);
  }
}

// Every attempt is refused, so all three are NoConnection failures and never_connected stays true.
TEST_F(Uploader, RefusedConnectionsMarkTheBatchNeverConnected) {
  BatchUploader up = make("http://127.0.0.1:1");  // nothing listens on port 1
  up.start(1, "{}", 2s);
  auto done = drain(up);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(to_string(done[0].outcome.outcome), to_string(UploadOutcome::NetworkError));
  EXPECT_EQ(done[0].outcome.attempts, 3);
  EXPECT_TRUE(done[0].outcome.never_connected);
}

// The stop callback returns true on its fourth call. wait_one returns nullopt while both batches
// still count as in flight, and only cancel_all brings the count to 0.
TEST_F(Uploader, StopLeavesTheWaitAndCancelAbandonsTheBatches) {
  server_.reply("/batch-upload", answer(200, kOkBody).after(10min));
  BatchUploader up = make(server_.url());
  up.start(1, "{}", 60s);
  up.start(2, "{}", 60s);
  int asked = 0;
  EXPECT_FALSE(up.wait_one([&] { return ++asked > 3; }).has_value());
  EXPECT_EQ(up.in_flight(), 2u);
  up.cancel_all();
  EXPECT_EQ(up.in_flight(), 0u);
  EXPECT_FALSE(up.wait_one().has_value());
}

// Waits of 1000 ms and 2000 ms scaled by 0.2 give 200 ms and 400 ms, so the wall time is at least
// 600 ms. The latency sums only the three quick 503 answers and stays under 200 ms.
TEST_F(Uploader, LatencyLeavesOutTheWaits) {
  set_retry_wait_scale_for_testing(0.2);  // waits of 200 ms and 400 ms
  server_.reply("/batch-upload", answer(503));
  BatchUploader up = make(server_.url());
  auto started = std::chrono::steady_clock::now();
  up.start(1, "{}", 5000ms);
  auto done = drain(up);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_LT(done[0].outcome.latency, 200ms);
  EXPECT_EQ(to_string(done[0].outcome.outcome), "ServerError");
}

// Three refused attempts give three log records. Only the first two retry, which gives two WARN
// lines. None of these outputs, nor the error, may contain the full token.
TEST_F(Uploader, TokenStaysMaskedInLogsAndErrors) {
  LogOn on;
  TempDir dir;
  LogCapture capture("korvod::index::manager");
  BatchUploader up = make("http://127.0.0.1:1", dir.path());  // nothing listens on port 1
  up.start(1, "{}", 1000ms);
  auto done = drain(up);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(to_string(done[0].outcome.outcome), "NetworkError");
  std::string text = read_file(dir.path() / ".korvod" / "http_requests.log");
  EXPECT_EQ(timestamps(text).size(), 3u);
  EXPECT_THAT(text, Not(HasSubstr(kToken)));
  for (const auto& line : capture.lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_THAT(done[0].outcome.error, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace korvo::http
