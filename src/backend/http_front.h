// korvo-backend's connection handling. One event thread accepts connections
// and holds every connection that is between requests: new, kept alive, or
// still sending its request head. Only when a whole head has arrived does a
// worker thread run the request through httplib's parsing and routing, so
// idle or slow connections cost a file descriptor and a little memory, never
// a worker. run() serves on the calling thread until stop(), which any
// thread may call.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::backend {

struct FrontLimits {
  // The whole request head must arrive within this time of its first byte
  // (of the accept, for a new connection).
  std::chrono::milliseconds head_timeout{10000};
  // A kept-alive connection that starts no new request within this time is
  // closed.
  std::chrono::milliseconds idle_timeout{5000};
  // Each wait for body bytes, and for the peer to take response bytes.
  std::chrono::milliseconds io_timeout{30000};
  // Larger request heads are refused with 431.
  size_t max_head_bytes = 64 * 1024;
  // Beyond this many open connections the one that has waited longest for
  // its request head is closed to admit a new one.
  size_t max_connections = 10000;
  int listen_backlog = 4096;
  size_t worker_threads = 16;
};

// httplib::Server with its per-request processing opened to the front.
class RoutedServer : public httplib::Server {
 public:
  // Reads one request from `stream`, routes it and writes the answer. Gives
  // false when the connection can carry no further request.
  bool serve_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

// The framing fault of a complete request head ("" when it is sound): a
// request that must carry a body (POST, PUT, PATCH) needs a Content-Length or
// chunked Transfer-Encoding; every Content-Length must be decimal digits and
// all must agree; no other Transfer-Encoding, and not both. `head` runs up to
// and including its blank line.
std::string framing_fault(std::string_view head);

class HttpFront {
 public:
  HttpFront(RoutedServer& server, FrontLimits limits);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds and listens on host:port (port 0 picks a free one). Gives the port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); call once, after bind(). Requests in progress are
  // finished and answered before it returns.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets TCP_NODELAY: answers go out in more than one write, and with Nagle's
// algorithm each later write of a kept-alive connection waits for the
// peer's delayed acknowledgement.
bool set_no_delay(int fd);

}  // namespace korvo::backend
