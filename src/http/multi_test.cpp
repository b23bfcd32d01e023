/*
 * Exercises MultiDriver against the loopback TestServer, where replies are delayed with `after` to
 * force a known completion order. Each test starts tagged transfers with `start` or with
 * `start_after`, which takes a delay, and then reads results through `wait()`. `wait()` hands back
 * batches of completions until `pending()` reaches zero. The tests also cover a stop predicate on
 * `wait`, `cancel_all`, a request rejected before it connects, and the client's time-out and
 * User-Agent. Connection reuse is checked by comparing the client port that the server recorded
 * for each request.
 */
#include "http/multi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/test_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvo::http {
namespace {

using testing::answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestServer;
using namespace std::chrono_literals;

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions only compile in
// functions returning void.
MultiDriver make_driver() {
  Client client = Client::create(Profile::Indexing);
  auto driver = MultiDriver::create(client);
  EXPECT_TRUE(driver.has_value());
  return std::move(*driver);
}

// Every completion until nothing is pending, as (tag, status) in order.
std::vector<std::pair<uint64_t, int>> drain(MultiDriver& driver) {
  std::vector<std::pair<uint64_t, int>> out;
  while (driver.pending() > 0) {
    auto done = driver.wait();
    EXPECT_TRUE(done.has_value());
    // Without this break, a failing wait would loop forever, since pending() would stay above
    // zero.
    if (!done) break;
    for (auto& c : *done) out.emplace_back(c.tag, c.response.status);
  }
  return out;
}

// Start order is 1, 2, 3, but the delays of 600, 0 and 300 ms make 2, 3, 1 the completion order.
// That order is only possible if all three transfers were in flight together.
TEST(MultiDriver, RunsTransfersAtOnceAndReturnsThemInCompletionOrder) {
  TestServer server;
  server.reply("/slow", answer(201, "{}").after(600ms));
  server.reply("/fast", answer(202, "{}"));
  server.reply("/middle", answer(203, "{}").after(300ms));
  MultiDriver driver = make_driver();
  driver.start(1, {.url = server.url() + "/slow"});
  driver.start(2, {.url = server.url() + "/fast"});
  driver.start(3, {.url = server.url() + "/middle"});
  EXPECT_EQ(driver.pending(), 3u);
  EXPECT_THAT(drain(driver),
              ElementsAre(std::pair<uint64_t, int>{2, 202}, std::pair<uint64_t, int>{3, 203},
                          std::pair<uint64_t, int>{1, 201}));
  EXPECT_EQ(server.received().size(), 3u);
}

TEST(MultiDriver, StopLeavesTheWaitWithTransfersPendingUntilCancelled) {
  TestServer server;
  server.reply("/slow", answer(200, "{}").after(10min));
  MultiDriver driver = make_driver();
  driver.start(1, {.url = server.url() + "/slow"});
  // The timer transfer counts as pending before it has started, so pending() reports 2 below even
  // though only one request can have reached the server.
  driver.start_after(2, {.url = server.url() + "/slow"}, 10min);
  int asked = 0;
  // The predicate turns true on its third call, so wait() returns an empty batch after consulting
  // it three times, because the 10-minute replies never complete.
  auto done = driver.wait([&] { return ++asked >= 3; });
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->empty());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(driver.pending(), 2u);
  driver.cancel_all();
  EXPECT_EQ(driver.pending(), 0u);
}

TEST(MultiDriver, TimerStartsTheRequestLaterAndTheWaitIsNotPartOfElapsed) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  MultiDriver driver = make_driver();
  auto before = std::chrono::steady_clock::now();
  // Nothing may reach the server before the 250 ms timer fires, which the check right after
  // start_after confirms.
  driver.start_after(7, {.url = server.url() + "/x", .body = "{}"}, 250ms);
  EXPECT_TRUE(server.received().empty());
  auto done = driver.wait();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].tag, 7u);
  EXPECT_TRUE((*done)[0].response.success());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  // The response's elapsed time is measured from when the request actually starts, so it stays
  // under 250 ms even though the wall clock has passed 250 ms.
  EXPECT_LT((*done)[0].response.elapsed, 250ms);
}

TEST(MultiDriver, RequestThatCannotStartCompletesWithAnError) {
  MultiDriver driver = make_driver();
  // Port 1 is never contacted: the newline in the header value makes the start fail, and the
  // failure comes back as an ordinary completion for tag 9.
  driver.start(9, {.url = "http://127.0.0.1:1/", .headers = {{"X-Bad", "a\nb"}}});
  auto done = driver.wait();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].tag, 9u);
  EXPECT_EQ((*done)[0].response.transport_error, "invalid value for header X-Bad");
  EXPECT_EQ(driver.pending(), 0u);
}

TEST(MultiDriver, EmptyDriverReturnsAtOnceAndCancelDropsEverything) {
  MultiDriver driver = make_driver();
  // On a driver with nothing pending, wait() returns an empty batch at once instead of blocking.
  auto none = driver.wait();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  TestServer server;
  server.reply("/hang", answer(200).after(10min));
  driver.start(1, {.url = server.url() + "/hang"});
  driver.start_after(2, {.url = server.url() + "/hang"}, 10min);
  EXPECT_EQ(driver.pending(), 2u);
  driver.cancel_all();
  EXPECT_EQ(driver.pending(), 0u);
}

TEST(MultiDriver, UsesTheClientDefaultsAndTimesOut) {
  TestServer server;
  server.reply("/hang", answer(200).after(10min));
  server.reply("/x", answer(200, "{}"));
  // With a 150 ms time-out, /hang (10 minutes) fails after /x succeeds. The server's delay ends
  // when the server is destroyed, so the test does not wait it out.
  Client client = Client::create(150ms, "agent/1");
  auto driver = MultiDriver::create(client);
  ASSERT_TRUE(driver.has_value());
  driver->start(1, {.url = server.url() + "/hang"});
  driver->start(2, {.url = server.url() + "/x"});
  std::vector<MultiDriver::Completion> all;
  while (driver->pending() > 0) {
    auto done = driver->wait();
    ASSERT_TRUE(done.has_value());
    for (auto& c : *done) all.push_back(std::move(c));
  }
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].tag, 2u);
  EXPECT_EQ(all[1].tag, 1u);
  EXPECT_THAT(all[1].response.transport_error, HasSubstr("timed out"));
  EXPECT_EQ(server.received("/x")[0].header("User-Agent"), "agent/1");
}

TEST(MultiDriver, ReusesConnectionsBetweenItsTransfers) {
  TestServer server;
  server.reply("/x", answer(200, "{}"));
  MultiDriver driver = make_driver();
  for (uint64_t i = 0; i < 3; ++i) {
    driver.start(i, {.url = server.url() + "/x", .body = "{}"});
    // Draining before each start makes the three transfers strictly sequential, so equal remote
    // ports show that one kept-alive connection served all of them.
    drain(driver);
  }
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[1].remote_port, got[2].remote_port);
}

// One client per process: its requests and its drivers' transfers use the
// same connections, so an upload's connection serves the retrieval after it
// and the next call's upload.
TEST(MultiDriver, SharesConnectionsWithItsClient) {
  TestServer server;
  server.reply("/batch-upload", answer(200, "{}"));
  server.reply("/agents/codebase-retrieval", answer(200, "{}"));
  Client client = Client::create(Profile::Indexing);
  Client copy = client;  // what a tool call is handed
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    {
      // The upload's driver ends before the retrieval request, as in a run.
      auto driver = MultiDriver::create(copy);
      ASSERT_TRUE(driver.has_value());
      driver->start(1, {.url = server.url() + "/batch-upload", .body = "{}"});
      EXPECT_THAT(drain(*driver), ElementsAre(std::pair<uint64_t, int>{1, 200}));
    }
    EXPECT_EQ(
        client.send({.url = server.url() + "/agents/codebase-retrieval", .body = "{}"}).status,
        200);
  }
  // There are two uploads and two retrievals, and every one must share the first request's client
  // port.
  auto got = server.received();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got)
    EXPECT_EQ(r.remote_port, got[0].remote_port) << r.path << " came on a new connection";
}

}  // namespace
}  // namespace korvo::http
