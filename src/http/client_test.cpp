/*
 * Exercises Client end to end against local servers. TestServer answers scripted routes and
 * records what it received; RawServer replies with one fixed byte string and keeps each raw
 * request text, for checks where header order, compression or odd bytes matter. Each test builds
 * its own server and client. The cases follow a request through configure's validation and
 * options, the header and body callbacks, finish's failure mapping, the handle pool and the caches
 * that copies of one client share.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "http/test_server.h"

// Requests are written with designated initializers that leave fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvo::http {
namespace {

using testing::answer;
using testing::dropped;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RawServer;
using testing::Received;
using testing::TestServer;

// Each call builds a fresh client with its own pool and caches, so tests that use make twice share
// no connections.
Client make(Profile profile) { return Client::create(profile); }

// Codes with no entry in status_text's switch, such as 599, 299 or 0, must come back as the bare
// number with no trailing space.
TEST(StatusText, CodeAndReasonPhrase) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {408, "408 Request Timeout"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {599, "599"},
      {299, "299"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

// The expected values mirror the switch in Client::create; Indexing has an empty User-Agent, so
// none is sent unless a request sets one.
TEST(Client, ProfilesHaveTheirDefaults) {
  EXPECT_EQ(make(Profile::Indexing).default_timeout(), std::chrono::milliseconds(30000));
  EXPECT_EQ(make(Profile::Service).default_timeout(), std::nullopt);
  EXPECT_EQ(make(Profile::Enhancer).default_timeout(), std::chrono::milliseconds(60000));
  EXPECT_EQ(make(Profile::Service).default_user_agent(), "ravadur.cli/0.12.0");
  EXPECT_EQ(make(Profile::Indexing).default_user_agent(), "");
}

// One client serves every case, so later cases may run on a reused handle and connection. The
// bodyless POST arrives with an empty body and no Content-Type, because configure suppresses
// libcurl's form label. DELETE with a body goes out as a custom method over POSTFIELDS. No Expect
// header reaches the server in any case.
TEST(Client, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer server;
  server.reply("/v1/tasks/7", answer(201, R"({"ok":true})").with_header("X-Trace", "abc"));
  Client client = make(Profile::Service);

  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"GET", std::nullopt},    {"POST", R"({"a":1})"}, {"PATCH", R"({"b":2})"},
               {"DELETE", std::nullopt}, {"DELETE", "{}"},       {"POST", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : ""));
    Headers headers = {{"Authorization", "Bearer tok"}};
    if (c.body) headers.emplace_back("Content-Type", "application/json");
    // Looked up as "x-trace" below, which only matches because Response::header compares names
    // case-insensitively.
    Response r = client.send({.method = c.method,
                              .url = server.url() + "/v1/tasks/7",
                              .headers = headers,
                              .body = c.body});
    ASSERT_TRUE(r.arrived()) << r.transport_error;
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.header("x-trace"), "abc");
    EXPECT_EQ(r.header("X-Missing"), std::nullopt);

    Received got = server.received().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Authorization"), "Bearer tok");
    EXPECT_EQ(got.header("User-Agent"), "ravadur.cli/0.12.0");
    EXPECT_EQ(got.header("Expect"), std::nullopt);
    EXPECT_EQ(got.header("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
  }
}

TEST(Client, UserAgentComesFromTheRequestOrTheProfile) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  // Indexing sets no User-Agent and the request adds none, so libcurl sends no such header at all.
  make(Profile::Indexing).send({.url = server.url() + "/x"});
  EXPECT_EQ(server.received().back().header("User-Agent"), std::nullopt);
  make(Profile::Indexing)
      .send({.url = server.url() + "/x", .headers = {{"User-Agent", "ravadur.cli/0.12.0"}}});
  EXPECT_EQ(server.received().back().header("User-Agent"), "ravadur.cli/0.12.0");
  // A User-Agent in the request's headers replaces the Service profile's default on the wire.
  make(Profile::Service).send({.url = server.url() + "/x", .headers = {{"User-Agent", "other/1"}}});
  EXPECT_EQ(server.received().back().header("User-Agent"), "other/1");
}

TEST(Client, BodyWithoutContentTypeIsNotLabelledAsAForm) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  // Without the "Content-Type:" entry that configure adds, libcurl would label this POST body as a
  // form.
  make(Profile::Service).send({.url = server.url() + "/x", .body = "plain"});
  EXPECT_EQ(server.received().back().header("Content-Type"), std::nullopt);
}

TEST(Client, HeadersGoOnTheWireInTheGivenOrder) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  // The server's view also holds headers libcurl adds itself, such as Host and Accept-Encoding, so
  // the loop below keeps only these five names before comparing order.
  Headers headers = {{"Content-Type", "application/json"},
                     {"User-Agent", "ravadur.cli/0.12.0"},
                     {"x-request-id", "11111111-2222-4333-8444-555555555555"},
                     {"x-request-session-id", "66666666-7777-4888-9999-000000000000"},
                     {"Authorization", "Bearer secret-token"}};
  Response r = make(Profile::Indexing)
                   .send({.url = server.url() + "/batch-upload", .headers = headers, .body = "{}"});
  ASSERT_TRUE(r.success()) << r.transport_error;
  ASSERT_EQ(server.requests().size(), 1u);
  Headers ours;
  for (const auto& h : RawServer::header_lines(server.requests()[0])) {
    for (const auto& want : headers)
      if (h.first == want.first) ours.push_back(h);
  }
  EXPECT_EQ(ours, headers);
}

// Served with Content-Encoding gzip; the empty CURLOPT_ACCEPT_ENCODING makes libcurl offer gzip
// and hand on_body the decoded text.
TEST(Client, DecodesCompressedAnswers) {
  const unsigned char gzip_hello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86,
                                      0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
  std::string body(reinterpret_cast<const char*>(gzip_hello), sizeof gzip_hello);
  RawServer server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  Response r = make(Profile::Service).send({.method = "GET", .url = server.url() + "/"});
  ASSERT_TRUE(r.success()) << r.transport_error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_THAT(server.requests()[0], HasSubstr("Accept-Encoding: "));
  EXPECT_THAT(server.requests()[0], HasSubstr("gzip"));
}

// on_header copies header bytes verbatim, so bytes that are not valid UTF-8 come back unchanged.
TEST(Client, NonUtf8HeaderValuesArriveAsBytes) {
  RawServer server(std::string("HTTP/1.1 200 OK\r\nX-Odd: a\xff\xfe") +
                   "b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Response r = make(Profile::Service).send({.method = "GET", .url = server.url() + "/"});
  ASSERT_TRUE(r.success()) << r.transport_error;
  EXPECT_EQ(r.header("X-Odd"),
            "a\xff\xfe"
            "b");
}

// The route answers after 400 ms, so a 100 ms limit fails and a 10 s one succeeds. The Service
// profile has no default time-out, yet a 100 ms per-request limit still ends the third call.
TEST(Client, PerRequestTimeoutReplacesTheDefault) {
  TestServer server;
  server.reply("/slow", answer(200, "{}").after(std::chrono::milliseconds(400)));
  Client client = Client::create(std::chrono::milliseconds(100), "");

  Response timed_out = client.send({.url = server.url() + "/slow"});
  EXPECT_FALSE(timed_out.arrived());
  EXPECT_THAT(timed_out.transport_error, HasSubstr("timed out"));
  EXPECT_EQ(timed_out.status, 0);

  Response longer =
      client.send({.url = server.url() + "/slow", .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(longer.success()) << longer.transport_error;

  Response shorter =
      make(Profile::Service)
          .send({.url = server.url() + "/slow", .timeout = std::chrono::milliseconds(100)});
  EXPECT_THAT(shorter.transport_error, HasSubstr("timed out"));
}

TEST(Client, ServerThatNeverAnswersEndsAtTheTimeout) {
  TestServer server;
  // Far longer than the time-out; the server's destructor cuts the wait short.
  server.reply("/hang", answer(200).after(std::chrono::minutes(10)));
  Response r =
      make(Profile::Indexing)
          .send({.url = server.url() + "/hang", .timeout = std::chrono::milliseconds(200)});
  EXPECT_FALSE(r.arrived());
  EXPECT_THAT(r.transport_error, HasSubstr("timed out"));
  // The one-minute bound shows the 200 ms time-out ended the wait, not the server's ten-minute
  // delay.
  EXPECT_LT(r.elapsed, std::chrono::minutes(1));
}

// A dropped connection and a truncated body must map to non-timeout transport errors with status 0
// and an empty body. Port 1 on the loopback address is expected to refuse connections.
TEST(Client, BrokenAnswersAreTransportErrors) {
  TestServer server;
  server.reply("/drop", dropped());
  server.reply("/short", answer(200, "{\"blob_na").truncated_at(1000));
  for (const char* path : {"/drop", "/short"}) {
    SCOPED_TRACE(path);
    Response r = make(Profile::Indexing).send({.url = server.url() + path, .body = "{}"});
    EXPECT_FALSE(r.arrived());
    EXPECT_THAT(r.transport_error, Not(IsEmpty()));
    EXPECT_THAT(r.transport_error, Not(HasSubstr("timed out")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  Response refused = make(Profile::Indexing).send({.url = "http://127.0.0.1:1/x"});
  EXPECT_FALSE(refused.arrived());
  EXPECT_THAT(refused.transport_error, Not(IsEmpty()));
}

TEST(Client, OversizedBodyIsATransportError) {
  std::string big(5000, 'x');
  TestServer server;
  server.reply("/big", answer(200, big).with_content_type("application/octet-stream"));
  std::string chunk_head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string chunked = chunk_head;
  // Five chunks of 1000 bytes (0x3e8) make 5000 in all. With no length announced up front, only
  // on_body's running count can stop this answer.
  for (int i = 0; i < 5; ++i) chunked += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  RawServer raw(chunked);

  // With a cap of 1000 the first request must fail with exactly the text finish builds, whichever
  // limit tripped. With 5000 the body fits exactly: after 4000 bytes the room left is 1000, and a
  // 1000-byte chunk is not larger.
  for (std::string url : {server.url() + "/big", raw.url() + "/"}) {
    SCOPED_TRACE(url);
    Client client = make(Profile::Service);
    client.set_max_body_bytes(1000);
    Response r = client.send({.method = "GET", .url = url});
    EXPECT_EQ(r.transport_error, "response body exceeds 1000 bytes");
    EXPECT_EQ(r.body, "");

    client.set_max_body_bytes(5000);
    Response fits = client.send({.method = "GET", .url = url});
    EXPECT_TRUE(fits.success()) << fits.transport_error;
    EXPECT_EQ(fits.body.size(), 5000u);
  }
  EXPECT_EQ(make(Profile::Service).max_body_bytes(), kMaxResponseBodyBytes);
}

TEST(Client, HeaderWithLineBreakIsRefusedWithoutEchoingIt) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  // configure rejects the CR LF before the handle is performed, so nothing reaches the server and
  // the error text names the header but not its value.
  Response r = make(Profile::Service)
                   .send({.url = server.url() + "/x",
                          .headers = {{"Authorization", "Bearer abc\r\nX-Evil: 1"}}});
  EXPECT_EQ(r.transport_error, "invalid value for header Authorization");
  EXPECT_TRUE(server.received().empty());
}

TEST(Client, FollowsRedirects) {
  TestServer server;
  server.reply("/old", answer(302).with_header("Location", "/new"));
  server.reply("/new", answer(200, "moved here"));
  Response r = make(Profile::Service).send({.method = "GET", .url = server.url() + "/old"});
  ASSERT_TRUE(r.success()) << r.transport_error;
  EXPECT_EQ(r.body, "moved here");

  server.reply("/loop", answer(302).with_header("Location", "/loop"));
  Response loop = make(Profile::Service).send({.method = "GET", .url = server.url() + "/loop"});
  EXPECT_FALSE(loop.arrived());
  // kMaxRedirects is 10, so libcurl gives up after the first request plus ten redirects.
  EXPECT_EQ(server.received("/loop").size(), 11u);  // the first request and 10 redirects
}

// Equal client ports show the second request reused the first connection. Then six threads send
// five requests each at once; only one of them can hold the shared caches at a time, and the
// others run on their handles' own caches, yet all 30 must succeed.
TEST(Client, ReusesConnectionsAndServesThreadsAtOnce) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  Client client = make(Profile::Service);
  ASSERT_TRUE(client.send({.url = server.url() + "/x"}).success());
  ASSERT_TRUE(client.send({.url = server.url() + "/x"}).success());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (client.send({.url = server.url() + "/x", .body = "{}"}).success()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(Client, RefusesACertificateTheSystemDoesNotTrust) {
  const std::string dir = std::string(KORVO_SOURCE_DIR) + "/src/http/testdata/";
  // Uses a self-signed certificate that the system store cannot verify, so CURLOPT_SSL_VERIFYPEER
  // must fail the handshake before any body is read.
  httplib::SSLServer server((dir + "self_signed_cert.pem").c_str(),
                            (dir + "self_signed_key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Response r =
      make(Profile::Service)
          .send({.method = "GET", .url = "https://127.0.0.1:" + std::to_string(port) + "/"});
  // Stopped before the assertions so the listening thread is always joined.
  server.stop();
  thread.join();
  EXPECT_FALSE(r.arrived());
  EXPECT_THAT(r.transport_error, HasSubstr("certificate"));
  EXPECT_EQ(r.body, "");
}

TEST(Client, HttpsTowardsAPlainHttpServerSaysSo) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  std::string url = server.url();  // http://127.0.0.1:PORT
  // Same host and port, but with an https scheme, so a TLS handshake meets a plain-HTTP server.
  std::string https = "https://" + url.substr(url.find("://") + 3);
  Response r = make(Profile::Indexing).send({.url = https + "/x", .body = "{}"});
  EXPECT_FALSE(r.arrived());
  EXPECT_THAT(r.transport_error, HasSubstr("wrong version number"));
  EXPECT_THAT(r.transport_error, HasSubstr(std::string(kPlainHttpHint)));
  // Other transport errors carry no such hint.
  Response refused = make(Profile::Indexing).send({.url = "https://127.0.0.1:1/x"});
  EXPECT_FALSE(refused.arrived());
  EXPECT_THAT(refused.transport_error, Not(HasSubstr("plain HTTP")));
}

TEST(Client, MovedFromClientAnswersWithAnError) {
  Client a = make(Profile::Service);
  Client b = std::move(a);
  // After the move a's impl_ is null, so send returns at once with the "moved from" error and
  // never touches the network.
  EXPECT_THAT(a.send({.url = "http://127.0.0.1:1/"}).transport_error, HasSubstr("moved"));
}

// The answer is delayed by 2500 ms and the cancel fires after about 200 ms. The 1800 ms bound
// shows the progress callback aborted the transfer rather than waiting for the reply.
TEST(Client, CancelAbandonsARequestInFlight) {
  TestServer server;
  server.reply("/slow", answer(200, "{}").after(std::chrono::milliseconds(2500)));
  Client client = make(Profile::Service);
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  Response r =
      client.send({.url = server.url() + "/slow", .body = "{}"}, [&] { return stop.load(); });
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(r.transport_error, kCancelledText);
  EXPECT_LT(took, std::chrono::milliseconds(1800)) << "the answer was waited out";

  // Without a cancel, and with one that never fires, the answer arrives.
  server.reply("/fast", answer(200, "ok"));
  // An empty cancel function installs no progress callback; one that never fires keeps it
  // installed but never aborts.
  EXPECT_EQ(client.send({.url = server.url() + "/fast"}).body, "ok");
  EXPECT_EQ(client.send({.url = server.url() + "/fast"}, [] { return false; }).body, "ok");
}

// A copy shares the original's Impl, so b finds a's pooled handle and connection, and both
// requests arrive from the same client port.
TEST(Client, CopiesShareOneConnection) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  Client a = make(Profile::Service);
  Client b = a;
  ASSERT_TRUE(a.send({.url = server.url() + "/x"}).success());
  ASSERT_TRUE(b.send({.url = server.url() + "/x"}).success());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
}

}  // namespace
}  // namespace korvo::http
