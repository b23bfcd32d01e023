// Many requests at once on one thread: a MultiDriver runs transfers over a
// curl multi handle and holds timers for transfers that start later (retry
// waits), so one driver loop keeps several requests in flight without a
// thread per request or per wait. A MultiDriver belongs to the thread that
// calls it; it is movable but not shareable.
//
//   auto driver = MultiDriver::create(client);          // the client's defaults apply
//   driver->start(1, request_a);
//   driver->start_after(2, request_b, std::chrono::milliseconds(1000));
//   while (driver->pending() > 0) {
//     auto done = driver->wait();                        // blocks until something ends
//     if (!done) { /* the multi handle failed: driver->cancel_all() */ }
//     for (auto& [tag, response] : *done) { ... }        // completion order
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace korvo::http {

class MultiDriver {
 public:
  // A driver that applies `client`'s default time-out, User-Agent and body
  // cap, and shares the client's connection, DNS and TLS caches (so the
  // client's next request reuses the driver's connections and the other way
  // round). Fails with libcurl's text when the multi handle cannot be made.
  static Result<MultiDriver> create(const Client& client);

  MultiDriver(MultiDriver&&) noexcept;
  MultiDriver& operator=(MultiDriver&&) noexcept;
  ~MultiDriver();

  struct Completion {
    uint64_t tag;
    Response response;  // a transport error when the request could not even start
  };

  // Starts sending `request` now. Its answer comes back from wait() with `tag`
  // (tags need not be unique; they are the caller's).
  void start(uint64_t tag, Request request);
  // Starts `request` once `delay` has passed. Nothing sleeps meanwhile:
  // wait() starts it when it falls due. `elapsed` of the answer counts from
  // the actual start, so the delay is not part of it.
  void start_after(uint64_t tag, Request request, std::chrono::milliseconds delay);

  // Transfers running or waiting for their timer, plus ended ones not yet returned.
  size_t pending() const;

  // Runs the transfers until at least one has ended and returns every ended
  // one, in completion order; returns an empty list at once when nothing is
  // pending. Fails only when the multi handle itself fails.
  //
  // With `stop`, it is asked at least every kStopCheckInterval while waiting;
  // once it says true, wait() returns an empty list with the transfers still
  // pending (cancel_all() abandons them).
  Result<std::vector<Completion>> wait(const std::function<bool()>& stop = {});
  static constexpr std::chrono::milliseconds kStopCheckInterval{50};

  // Drops every running and waiting transfer without an answer.
  void cancel_all();

 private:
  struct Impl;
  explicit MultiDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvo::http
