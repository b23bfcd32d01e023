// Test-only fault injection for korvo-backend, present only when the server
// starts with --enable-test-faults (otherwise /__test/faults is 404 and no
// request is ever delayed or altered). End-to-end tests use it to make a
// chosen endpoint misbehave.
//
// Control endpoint (same bearer token as every endpoint):
//   POST /__test/faults   queue one rule; body:
//     {"path": "/batch-upload",  exact request path the rule applies to (required)
//      "action": "status",       "status" | "malformed" | "drop" | "delay" (required)
//      "count": 1,               how many following requests of that path it takes (default 1)
//      "status": 429,            for "status": the answer's status (400..599, required)
//      "retry_after": "7",       for "status": Retry-After header value (optional, sent verbatim)
//      "body": "...",            for "status"/"malformed": the answer body (optional)
//      "delay_ms": 0}            wait this long first, for any action (default 0; "delay"
//                                then handles the request normally)
//     "malformed" answers 200 with a body that is not valid JSON (or "body");
//     "drop" closes the connection without sending any answer.
//     Answers 200 {"queued": <rules pending for that path>}.
//   DELETE /__test/faults  removes every pending rule; answers {"cleared": n}.
//   GET /__test/faults     {"pending": {path: requests still affected},
//                           "requests": {path: requests seen since start}}.
// Rules for one path apply in the order queued; each request takes one unit
// of the first rule. Thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvo::backend {

struct Fault {
  enum class Action { Status, Malformed, Drop, Delay };
  Action action = Action::Status;
  int status = 0;
  std::string retry_after;  // empty: no header
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
};

class FaultInjector {
 public:
  // Registers the control endpoints on `server`.
  void install(httplib::Server& server);

  // Called for every authorised request before routing: counts it, applies
  // the pending fault for its path if any. Gives Handled when the request is
  // answered (or dropped) here.
  httplib::Server::HandlerResponse apply(const httplib::Request& req, httplib::Response& res);

 private:
  std::optional<Fault> take(const std::string& path);

  struct Rule {
    Fault fault;
    int64_t remaining = 1;
  };
  std::mutex mu_;
  std::map<std::string, std::deque<Rule>> rules_;
  std::map<std::string, int64_t> seen_;
};

}  // namespace korvo::backend
