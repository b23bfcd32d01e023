#include "backend/http_front.h"

// Implementation notes: the event thread owns every connection that is not
// with a worker. It reads (consumes) bytes into the connection's buffer until
// the buffer holds a blank line ending the head, checks the framing, and
// queues the connection for the workers, taking it out of epoll. A worker
// wraps the connection in ConnectionStream, which hands httplib the buffered
// bytes first and then reads the socket with a time-out, and collects the
// answer into one buffer so it leaves in a single send. After the answer the
// worker gives the connection back through a queue and an eventfd; any bytes
// of a pipelined next request stay in its buffer. Deadlines are checked by
// scanning the waiting connections every kTick: a few thousand comparisons,
// far cheaper than a timer structure to keep in step.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{50};
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteFlushBytes = 64 * 1024;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::server"); }

// Waits until fd is ready for `events` or the time is up; false on time-out
// or error.
bool wait_ready(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  auto end = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

// An answer the front gives on its own, before any routing; the connection
// is closed after it.
std::string plain_answer(int status, std::string_view reason, std::string_view message) {
  std::string body = nlohmann::json{{"error", std::string(message)}}.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct Connection {
  int fd = -1;
  std::string remote_ip;
  int remote_port = 0;
  std::string in;        // received, not yet consumed
  bool fresh = true;     // no request served yet
  bool started = false;  // some byte of the next request has arrived
  bool keep = false;     // set by the worker: may carry another request
  Clock::time_point deadline;
  uint64_t waiting_since = 0;  // order of entering the wait, for eviction
};

// httplib's view of one connection while a worker serves it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, milliseconds io_timeout) : c_(c), io_timeout_(io_timeout) {}

  bool is_readable() const override {
    return pos_ < c_.in.size() || wait_ready(c_.fd, POLLIN, io_timeout_);
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == c_.in.size()) {
      // The peer may wait for what was written so far (100 Continue).
      if (!flush()) return -1;
      c_.in.clear();
      pos_ = 0;
      if (!wait_ready(c_.fd, POLLIN, io_timeout_)) return -1;
      char chunk[kReadChunk];
      ssize_t n;
      do {
        n = ::recv(c_.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : n;
      c_.in.assign(chunk, static_cast<size_t>(n));
    }
    size_t n = std::min(size, c_.in.size() - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    std::string_view data(ptr, size);
    // Every answer starts with its status line in a write of its own.
    if (data.starts_with("HTTP/1.") && data.size() >= 12) {
      int s = 0;
      for (size_t i = 9; i < 12 && data[i] >= '0' && data[i] <= '9'; ++i)
        s = s * 10 + data[i] - '0';
      status_ = s;
    }
    out_.append(data);
    if (out_.size() >= kWriteFlushBytes && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_text(addr, ip, port);
    }
  }
  socket_t socket() const override { return c_.fd; }

  // Sends everything written so far; false once the peer cannot take it.
  bool flush() {
    size_t off = 0;
    while (!failed_ && off < out_.size()) {
      ssize_t n = ::send(c_.fd, out_.data() + off, out_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(c_.fd, POLLOUT, io_timeout_)) failed_ = true;
      } else {
        failed_ = true;
      }
    }
    out_.clear();
    return !failed_;
  }

  // Drops the consumed bytes; what is left belongs to the next request.
  void finish() { c_.in.erase(0, pos_); }

  int status() const { return status_; }

 private:
  Connection& c_;
  milliseconds io_timeout_;
  size_t pos_ = 0;
  std::string out_;
  bool failed_ = false;
  int status_ = 0;
};

// After these answers the connection is closed: the peer has no token, or
// its framing is off and the rest of its bytes cannot be trusted.
bool closes_connection(int status) {
  return status == 400 || status == 401 || status == 408 || status == 411 || status == 413 ||
         status == 414 || status == 431;
}

}  // namespace

std::string framing_fault(std::string_view head) {
  size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return "malformed request line";
  std::string_view method = head.substr(0, head.find(' '));
  const bool needs_body = method == "POST" || method == "PUT" || method == "PATCH";
  std::string_view length;
  bool has_length = false, chunked = false;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = strings::trim(line.substr(colon + 1));
    if (strings::iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(),
                       [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return "malformed Content-Length: \"" + std::string(value) + "\"";
      }
      if (has_length && value != length) return "conflicting Content-Length headers";
      has_length = true;
      length = value;
    } else if (strings::iequals(name, "Transfer-Encoding")) {
      if (!strings::iequals(value, "chunked")) {
        return "unsupported Transfer-Encoding: \"" + std::string(value) + "\"";
      }
      chunked = true;
    }
  }
  if (has_length && chunked) return "both Content-Length and Transfer-Encoding";
  if (needs_body && !has_length && !chunked) {
    return std::string(method) + " needs a Content-Length";
  }
  return "";
}

bool set_no_delay(int fd) {
  int yes = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) == 0;
}

struct HttpFront::Impl {
  Impl(RoutedServer& s, FrontLimits l)
      : server(s),
        limits(l),
        epoll_fd(epoll_create1(EPOLL_CLOEXEC)),
        wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  RoutedServer& server;
  FrontLimits limits;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};

  // Event thread only.
  std::unordered_map<int, std::unique_ptr<Connection>> waiting;
  size_t busy = 0;
  uint64_t waits = 0;

  // A worker waiting for a connection. Idle workers stand on a stack and
  // the one that went idle last takes the next connection: its stack and
  // its allocator's memory are still warm, where waking the longest idle
  // one would touch cold memory for every request (an upload then pays its
  // page faults afresh on each of the workers in turn).
  struct IdleWorker {
    std::condition_variable cv;
    std::unique_ptr<Connection> given;
  };

  // Shared with the workers.
  std::mutex mu;
  std::vector<IdleWorker*> idle;
  std::deque<std::unique_ptr<Connection>> work;  // when no worker is idle
  std::deque<std::unique_ptr<Connection>> returned;
  bool workers_quit = false;
  std::vector<std::thread> workers;

  ~Impl() {
    for (int fd : {listen_fd, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void close_connection(std::unique_ptr<Connection> c) {
    if (!c) return;
    ::close(c->fd);  // also leaves epoll
  }

  // Ends a connection after an answer: the answer is followed by FIN, and
  // what the peer already sent is read away first, since closing a socket
  // with unread input resets the connection and may discard the answer at
  // the peer.
  void end_after_answer(std::unique_ptr<Connection> c) {
    ::shutdown(c->fd, SHUT_WR);
    char sink[kReadChunk];
    for (size_t drained = 0; drained < 16 * kReadChunk;) {
      ssize_t n = ::recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    close_connection(std::move(c));
  }

  // Sends a short answer of the front's own and closes the connection.
  void refuse(std::unique_ptr<Connection> c, int status, std::string_view reason,
              std::string_view message) {
    logger()->debug("{}:{}: {} {}", c->remote_ip, c->remote_port, status, message);
    std::string answer = plain_answer(status, reason, message);
    [[maybe_unused]] ssize_t n =
        ::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    end_after_answer(std::move(c));
  }

  // Waits for the connection's next request head. A new connection, or one
  // holding part of a request, has the head time-out; an idle kept-alive one
  // the idle time-out until its first byte.
  void start_waiting(std::unique_ptr<Connection> c, Clock::time_point now) {
    c->waiting_since = ++waits;
    c->started = !c->in.empty();
    c->deadline = now + (c->started || c->fresh ? limits.head_timeout : limits.idle_timeout);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      close_connection(std::move(c));
      return;
    }
    int fd = c->fd;
    Connection* raw = c.get();
    waiting.emplace(fd, std::move(c));
    // A pipelined request may already be whole.
    if (!raw->in.empty()) check_head(fd);
  }

  void accept_all(Clock::time_point now) {
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room by dropping the longest waiter.
          if (!evict_oldest()) return;
          continue;
        }
        return;  // EAGAIN or a failure that the next event retries
      }
      if (waiting.size() + busy >= limits.max_connections && !evict_oldest()) {
        ::close(fd);
        continue;
      }
      set_no_delay(fd);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      address_text(peer, c->remote_ip, c->remote_port);
      start_waiting(std::move(c), now);
    }
  }

  // Closes the connection that has waited longest for a request head.
  bool evict_oldest() {
    auto oldest = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (oldest == waiting.end() || it->second->waiting_since < oldest->second->waiting_since) {
        oldest = it;
      }
    }
    if (oldest == waiting.end()) return false;
    logger()->debug("{}:{}: closed to admit a new connection", oldest->second->remote_ip,
                    oldest->second->remote_port);
    auto c = std::move(oldest->second);
    waiting.erase(oldest);
    close_connection(std::move(c));
    return true;
  }

  void on_readable(int fd, Clock::time_point now) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Connection& c = *it->second;
    bool eof = false;
    while (c.in.size() < limits.max_head_bytes) {
      char chunk[kReadChunk];
      size_t want = std::min(sizeof chunk, limits.max_head_bytes - c.in.size());
      ssize_t n = ::recv(fd, chunk, want, 0);
      if (n > 0) {
        if (!c.started) {
          c.started = true;
          // A kept-alive connection's head time starts with its first byte;
          // a new connection's started at the accept.
          if (!c.fresh) c.deadline = now + limits.head_timeout;
        }
        c.in.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      eof = true;  // closed by the peer, or failed
      break;
    }
    // A peer may send a whole request and then close its side: serve it.
    if (eof && c.in.find("\r\n\r\n") == std::string::npos) {
      auto owned = std::move(it->second);
      waiting.erase(it);
      close_connection(std::move(owned));
      return;
    }
    check_head(fd);
  }

  // Hands the connection to a worker once its buffer holds a whole head.
  void check_head(int fd) {
    auto it = waiting.find(fd);
    if (it == waiting.end()) return;
    Connection& c = *it->second;
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() >= limits.max_head_bytes) {
        auto owned = std::move(it->second);
        waiting.erase(it);
        refuse(std::move(owned), 431, "Request Header Fields Too Large",
               "request head larger than " + std::to_string(limits.max_head_bytes) + " bytes");
      }
      return;
    }
    std::string fault = framing_fault(std::string_view(c.in).substr(0, end + 4));
    auto owned = std::move(it->second);
    waiting.erase(it);
    if (!fault.empty()) {
      refuse(std::move(owned), 400, "Bad Request", "bad request: " + fault);
      return;
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, owned->fd, nullptr);
    ++busy;
    std::lock_guard lock(mu);
    if (idle.empty()) {
      work.push_back(std::move(owned));
      return;
    }
    IdleWorker* w = idle.back();
    idle.pop_back();
    w->given = std::move(owned);
    w->cv.notify_one();
  }

  void expire(Clock::time_point now) {
    std::vector<int> late;
    for (const auto& [fd, c] : waiting) {
      if (c->deadline <= now) late.push_back(fd);
    }
    for (int fd : late) {
      auto it = waiting.find(fd);
      auto c = std::move(it->second);
      waiting.erase(it);
      if (c->started) {
        refuse(std::move(c), 408, "Request Timeout",
               "request head not complete within " + std::to_string(limits.head_timeout.count()) +
                   " ms");
      } else {
        close_connection(std::move(c));  // an idle connection just ends
      }
    }
  }

  void take_returned(Clock::time_point now) {
    std::deque<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(mu);
      back.swap(returned);
    }
    for (auto& c : back) {
      --busy;
      if (c->keep && !stopping) {
        start_waiting(std::move(c), now);
      } else {
        end_after_answer(std::move(c));
      }
    }
  }

  void worker() {
    IdleWorker me;
    while (true) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mu);
        if (!work.empty()) {
          c = std::move(work.front());
          work.pop_front();
        } else if (workers_quit) {
          return;
        } else {
          idle.push_back(&me);
          me.cv.wait(lock, [&] { return me.given || workers_quit; });
          if (!me.given) {
            idle.erase(std::find(idle.begin(), idle.end(), &me));
            return;
          }
          c = std::move(me.given);
        }
      }
      serve(*c);
      {
        std::lock_guard lock(mu);
        returned.push_back(std::move(c));
      }
      wake();
    }
  }

  void serve(Connection& c) {
    ConnectionStream stream(c, limits.io_timeout);
    bool closed = false;
    bool ok = false;
    try {
      ok = server.serve_one(stream, stopping.load(), closed);
    } catch (const std::exception& e) {
      logger()->error("{}:{}: request failed: {}", c.remote_ip, c.remote_port, e.what());
    }
    bool sent = stream.flush();
    stream.finish();
    c.fresh = false;
    c.keep = ok && sent && !closed && !closes_connection(stream.status());
  }
};

HttpFront::HttpFront(RoutedServer& server, FrontLimits limits)
    : impl_(std::make_unique<Impl>(server, limits)) {}

HttpFront::~HttpFront() = default;

Result<int> HttpFront::bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  auto where = [&] { return port == 0 ? host : host + ":" + service; };
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail("cannot listen on " + where() + ": " + gai_strerror(rc));
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a port
    // that is already taken.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        ::listen(fd, impl_->limits.listen_backlog) == 0) {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return fail(port == 0 ? "cannot listen on " + host + ": no free port"
                          : "cannot listen on " + where() + " (address in use or not available)");
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::string ip;
  int bound = 0;
  address_text(local, ip, bound);
  impl_->listen_fd = fd;
  return bound;
}

void HttpFront::run() {
  Impl& m = *impl_;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m.listen_fd;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.listen_fd, &ev);
  ev.data.fd = m.wake_fd;
  epoll_ctl(m.epoll_fd, EPOLL_CTL_ADD, m.wake_fd, &ev);

  size_t n_workers = std::max<size_t>(1, m.limits.worker_threads);
  for (size_t i = 0; i < n_workers; ++i) m.workers.emplace_back([&m] { m.worker(); });

  std::vector<epoll_event> events(256);
  auto last_scan = Clock::now();
  while (!m.stopping) {
    int n = epoll_wait(m.epoll_fd, events.data(), static_cast<int>(events.size()),
                       static_cast<int>(kTick.count()));
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == m.listen_fd) {
        m.accept_all(now);
      } else if (fd == m.wake_fd) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(m.wake_fd, &count, sizeof count);
        m.take_returned(now);
      } else {
        m.on_readable(fd, now);
      }
    }
    if (now - last_scan >= kTick) {
      m.expire(now);
      last_scan = now;
    }
  }

  // Stop accepting, end the waiting connections, let the workers finish
  // the requests they hold, and close those connections too.
  ::close(m.listen_fd);
  m.listen_fd = -1;
  for (auto& [fd, c] : m.waiting) ::close(c->fd);
  m.waiting.clear();
  {
    std::lock_guard lock(m.mu);
    m.workers_quit = true;
    for (auto* w : m.idle) w->cv.notify_one();
  }
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  for (auto& c : m.returned) m.end_after_answer(std::move(c));
  m.returned.clear();
}

void HttpFront::stop() {
  impl_->stopping = true;
  impl_->wake();
}

}  // namespace korvo::backend
