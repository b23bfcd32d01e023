// Test-only: scripted HTTP servers on the IPv4 loopback interface, port 0
// (the kernel picks a free port), for testing clients against real HTTP.
// Header-only; a test binary that includes it links cpp-httplib (in CMake:
// TEST_DEPS PkgConfig::HTTPLIB). Every member is thread-safe: tests may script
// and inspect while the server's threads answer.
//
//   korvo::http::testing::TestServer server;
//   using namespace korvo::http::testing;
//   TestServer server;
//   server.reply("/v4/search", answer(404, "nope"));
//   server.script("/batch-upload", {answer(503), answer(200, R"({"blob_names":[]})")});
//   server.reply("/slow", answer(200, "{}").after(std::chrono::seconds(5)));
//   ... point the client at server.url() ...
//   EXPECT_EQ(server.received("/batch-upload").size(), 2u);
//   EXPECT_EQ(server.received()[0].header("Authorization"), "Bearer t");
//
// TestServer answers each path from its script: the replies are used in order
// and the last one repeats. A path without a script gets 404 "not scripted".
// It records every request it received (method, path, query-less path,
// headers, body). cpp-httplib keeps request headers sorted by name, so
// `Received::headers` does not show the wire order; RawServer does.
//
// RawServer captures the request bytes exactly as sent (head and body) and
// answers with a canned byte string: for header order and for answers that
// cpp-httplib would rewrite (a pre-compressed body, broken framing).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvo::http::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;  // extra answer headers; values are sent byte for byte
  // Waits this long before answering. A wait longer than the client's
  // time-out is "a server that never answers"; it ends early when the server
  // is destroyed, so tests do not hang.
  std::chrono::milliseconds delay{0};
  // Closes the connection without sending anything (after `delay`).
  bool drop = false;
  // Sends the status line and headers with Content-Length `declared_length`
  // (which should exceed body.size()), then `body`, then closes the
  // connection: a truncated answer.
  std::optional<size_t> declared_length;

  // Chainable edits, so scripts read as one expression without designated
  // initializers (which g++ 12 flags under -Wextra when fields are left out):
  //   answer(429).with_header("Retry-After", "7")
  ScriptedReply with_header(std::string name, std::string value) const {
    ScriptedReply r = *this;
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  }
  ScriptedReply with_content_type(std::string type) const {
    ScriptedReply r = *this;
    r.content_type = std::move(type);
    return r;
  }
  ScriptedReply after(std::chrono::milliseconds wait) const {
    ScriptedReply r = *this;
    r.delay = wait;
    return r;
  }
  ScriptedReply truncated_at(size_t declared) const {
    ScriptedReply r = *this;
    r.declared_length = declared;
    return r;
  }
};

// An answer with this status and body (Content-Type application/json).
inline ScriptedReply answer(int status, std::string body = "") {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// No answer: the connection is closed as soon as the request has arrived.
inline ScriptedReply dropped() {
  ScriptedReply r;
  r.drop = true;
  return r;
}

struct Received {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as in the request line, with the query
  HeaderList headers;  // sorted by name (case-insensitively), not in wire order
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // First header with this name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = std::equal(n.begin(), n.end(), name.begin(),
                             [](char a, char b) { return std::tolower(a) == std::tolower(b); });
      if (same) return v;
    }
    return std::nullopt;
  }
};

class TestServer {
 public:
  TestServer() {
    server_.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    const char* any = ".*";
    server_.Get(any, handler);
    server_.Post(any, handler);
    server_.Put(any, handler);
    server_.Patch(any, handler);
    server_.Delete(any, handler);
    server_.Options(any, handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", no trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `path` with `replies` in order; the last one repeats. Replaces an
  // earlier script of the same path and restarts its sequence.
  void script(const std::string& path, std::vector<ScriptedReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = Script{std::move(replies), 0};
  }
  // Answers `path` always with `reply`.
  void reply(const std::string& path, ScriptedReply reply) { script(path, {std::move(reply)}); }

  // Every request received so far, in arrival order.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The requests received for one path (query not included).
  std::vector<Received> received(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  struct Script {
    std::vector<ScriptedReply> replies;
    size_t next = 0;
  };

  void handle(const httplib::Request& req, httplib::Response& res) {
    ScriptedReply reply = answer(404, "not scripted").with_content_type("text/plain");
    {
      std::lock_guard lock(mutex_);
      Received r{req.method, req.path, req.target.empty() ? req.path : req.target,
                 {},         req.body, req.remote_port};
      for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
      // cpp-httplib adds these itself; they were not sent by the client.
      std::erase_if(r.headers, [](const auto& h) {
        return h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
               h.first == "LOCAL_PORT";
      });
      received_.push_back(std::move(r));
      auto it = scripts_.find(req.path);
      if (it != scripts_.end() && !it->second.replies.empty()) {
        Script& s = it->second;
        reply = s.replies[std::min(s.next, s.replies.size() - 1)];
        ++s.next;
      }
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    if (reply.drop) {
      shutdown_connection(req);
      return;
    }
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.headers.emplace(n, v);
    if (reply.declared_length) {
      auto body = std::make_shared<std::string>(reply.body);
      // The provider writes what it has and then reports failure, which
      // makes cpp-httplib close the connection short of the declared length.
      res.set_content_provider(*reply.declared_length, reply.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body->size())
                                   sink.write(body->data() + offset, body->size() - offset);
                                 return false;
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  }

  // Finds this request's connected socket by its address pair and shuts it
  // down, so the client sees the connection close with no answer at all.
  static void shutdown_connection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd <= 2) continue;
      sockaddr_in local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
          local.sin_family != AF_INET)
        continue;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
        ::shutdown(fd, SHUT_RDWR);
        break;
      }
    }
    closedir(dir);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<Received> received_;
};

// A bare TCP listener on 127.0.0.1, port 0: for each connection it reads one
// request (head up to the blank line, then Content-Length bytes of body),
// records the bytes exactly, writes `answer` verbatim and closes.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw test server: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The raw bytes of every request received, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The header lines of a raw request (request line excluded), in wire order.
  static HeaderList header_lines(std::string_view raw) {
    HeaderList out;
    size_t end = raw.find("\r\n\r\n");
    std::string_view head = raw.substr(0, end);
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line =
          head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      pos = next;
    }
    return out;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string raw;
      char buf[4096];
      size_t need = std::string::npos;  // total bytes once the head is known
      while (raw.size() < need) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
        size_t head_end = raw.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
          size_t body = 0;
          for (const auto& [n2, v] : header_lines(raw)) {
            std::string lower = n2;
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            if (lower == "content-length") body = std::strtoull(v.c_str(), nullptr, 10);
          }
          need = head_end + 4 + body;
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(raw);
      }
      size_t sent = 0;
      while (sent < answer_.size()) {
        ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace korvo::http::testing
