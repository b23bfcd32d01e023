// The connection front over real loopback sockets: idle and slow
// connections never keep an authenticated client waiting, request heads and
// idle kept-alive connections have deadlines, bad framing gets a prompt 400,
// and accepted sockets send without delay.
#include "backend/http_front.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using testing::kToken;
using testing::RunningServer;
using ::testing::StartsWith;
using testing::TempDir;
using namespace std::chrono_literals;

// A raw loopback connection, for clients that misbehave.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(Raw&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), pending_(std::move(o.pending_)) {}

  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything received until the peer closes or `timeout` passes without a
  // byte; `closed` tells which.
  std::string receive(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // One whole answer with a Content-Length body, or what came before the
  // time-out. Bytes of a following answer are kept for the next call.
  std::string answer(std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t head = pending_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl = pending_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          size_t whole = head + 4 + std::stoul(pending_.substr(cl + 16));
          if (pending_.size() >= whole) {
            std::string one = pending_.substr(0, whole);
            pending_.erase(0, whole);
            return one;
          }
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::exchange(pending_, "");
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::exchange(pending_, "");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed this connection (without waiting).
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  int local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // received, not yet returned by answer()
};

std::string authorized(std::string_view method, std::string_view path, std::string_view body,
                       std::string_view extra = "") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Authorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

TEST(FramingFault, Table) {
  struct Case {
    const char* head;
    const char* fault;  // "" for a sound head
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"DELETE /v1/tasks/1 HTTP/1.1\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\ncontent-length:0\r\n\r\n", ""},
      {"PATCH /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\nHost: a\r\n\r\n", "POST needs a Content-Length"},
      {"PUT /x HTTP/1.1\r\n\r\n", "PUT needs a Content-Length"},
      {"POST /x HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "malformed Content-Length: \"12abc\""},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "malformed Content-Length: \"-1\""},
      {"POST /x HTTP/1.1\r\nContent-Length: \r\n\r\n", "malformed Content-Length: \"\""},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "malformed Content-Length: \"99999999999999999999\""},
      {"GET /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", "malformed Content-Length: \"1 2\""},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "conflicting Content-Length headers"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported Transfer-Encoding: \"gzip\""},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(framing_fault(c.head), c.fault);
  }
}

// The fault this guards against: a fixed pool of worker threads, each held
// by one connection that sends nothing useful, left every other client
// waiting until the slow ones timed out.
TEST(HttpFront, IdleAndSlowConnectionsDoNotHoldUpAnAuthenticatedClient) {
  // Both ends of every connection live in this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  TempDir dir;
  FrontLimits limits;
  limits.worker_threads = 2;
  limits.head_timeout = 60s;  // the slow connections outlast the test
  limits.idle_timeout = 60s;
  RunningServer server(dir.path(), limits);

  std::vector<Raw> idle, slow;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(server.port());
    ASSERT_TRUE(idle.back().connected());
    slow.emplace_back(server.port());
    ASSERT_TRUE(slow.back().send("POST /agents/codebase-retrieval HTTP/1.1\r\nHost: x\r\n"));
  }
  // Anonymous clients that sent a whole head, and one that sends a body
  // slowly, are answered or wait without a worker too.
  Raw anonymous(server.port());
  ASSERT_TRUE(anonymous.send("POST /batch-upload HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto& s : slow) ASSERT_TRUE(s.send("X"));
    auto client = server.client();
    client->set_connection_timeout(5s);
    client->set_read_timeout(5s);
    auto res = client->Post("/batch-upload", R"({"blobs": []})", "application/json");
    ASSERT_TRUE(res) << "no answer while slow connections are open";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_THAT(anonymous.answer(), StartsWith("HTTP/1.1 401"));
  // The slow and idle connections are still open: nothing was won by
  // dropping them.
  EXPECT_FALSE(idle.front().closed_by_peer());
  EXPECT_FALSE(slow.back().closed_by_peer());
}

TEST(HttpFront, HeadsAndIdleConnectionsHaveDeadlines) {
  TempDir dir;
  FrontLimits limits;
  limits.head_timeout = 400ms;
  limits.idle_timeout = 200ms;
  RunningServer server(dir.path(), limits);

  // A head dripped one header line at a time never completes.
  Raw drip(server.port());
  ASSERT_TRUE(drip.send("GET /v1/task-groups HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  std::string got;
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    drip.send("X-Drip: 1\r\n");
    got += drip.receive(50ms, &closed);
  }
  EXPECT_TRUE(closed) << "the dripping connection was never closed";
  EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout"));
  EXPECT_THAT(got, HasSubstr("request head not complete within 400 ms"));

  // A new connection that sends nothing is closed.
  Raw silent(server.port());
  bool silent_closed = false;
  EXPECT_EQ(silent.receive(10s, &silent_closed), "");
  EXPECT_TRUE(silent_closed);

  // A kept-alive connection serves several requests, then is closed once
  // it stays idle.
  Raw kept(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send(authorized("POST", "/batch-upload", R"({"blobs": []})")));
    EXPECT_THAT(kept.answer(), StartsWith("HTTP/1.1 200 OK"));
  }
  bool kept_closed = false;
  EXPECT_EQ(kept.receive(10s, &kept_closed), "");
  EXPECT_TRUE(kept_closed);
}

TEST(HttpFront, BadFramingGetsAPrompt400AndTheConnectionCloses) {
  TempDir dir;
  FrontLimits limits;
  limits.head_timeout = 60s;
  limits.max_head_bytes = 4096;
  RunningServer server(dir.path(), limits);
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    std::string request;
    const char* status_line;
    const char* error;
  } cases[] = {
      {"POST /batch-upload HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request",
       "bad request: POST needs a Content-Length"},
      {"POST /batch-upload HTTP/1.1\r\n" + auth + "Content-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad request: malformed Content-Length: \\\"1x\\\""},
      {"PATCH /v1/tasks/1 HTTP/1.1\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unsupported Transfer-Encoding"},
      {"GET /x HTTP/1.1\r\nX-Big: " + std::string(5000, 'a'), "HTTP/1.1 431",
       "request head larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Raw raw(server.port());
    ASSERT_TRUE(raw.send(c.request));
    bool closed = false;
    std::string got = raw.receive(5s, &closed);
    EXPECT_THAT(got, StartsWith(c.status_line));
    EXPECT_THAT(got, HasSubstr(c.error));
    EXPECT_TRUE(closed);
  }
}

TEST(HttpFront, PipelinedRequestsAnswerInOrderAndAnonymousOnesEndTheConnection) {
  TempDir dir;
  RunningServer server(dir.path());
  Raw raw(server.port());
  std::string upload = R"({"blobs": [{"path": "a.txt", "content": "alpha\n"}]})";
  ASSERT_TRUE(raw.send(authorized("POST", "/batch-upload", upload) +
                       authorized("POST", "/batch-upload", R"({"blobs": []})")));
  std::string first = raw.answer();
  EXPECT_THAT(first, HasSubstr("\"blob_names\":[\""));
  std::string second = raw.answer();
  EXPECT_THAT(second, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(second, HasSubstr("{\"blob_names\":[]}"));

  // Without the token the answer is 401 and the connection ends, even with
  // a body left unread behind the head.
  Raw anonymous(server.port());
  ASSERT_TRUE(anonymous.send(
      "POST /batch-upload HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET / HTTP/1.1\r\n\r\n"));
  bool closed = false;
  std::string got = anonymous.receive(5s, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 401"));
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  EXPECT_TRUE(closed);
}

// The accepted socket, found among this process's descriptors by its ports.
int server_side_socket(int server_port, int client_port) {
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    struct stat st{};
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) found = fd;
  }
  closedir(d);
  return found;
}

TEST(HttpFront, AcceptedSocketsSendWithoutDelay) {
  TempDir dir;
  RunningServer server(dir.path());
  Raw raw(server.port());
  ASSERT_TRUE(raw.send(authorized("POST", "/batch-upload", R"({"blobs": []})")));
  ASSERT_THAT(raw.answer(), StartsWith("HTTP/1.1 200 OK"));
  int fd = server_side_socket(server.port(), raw.local_port());
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST(HttpFront, AtTheConnectionLimitTheLongestWaiterMakesRoom) {
  TempDir dir;
  FrontLimits limits;
  limits.max_connections = 20;
  limits.head_timeout = 60s;
  RunningServer server(dir.path(), limits);
  std::vector<Raw> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.emplace_back(server.port());
    waiting.back().send("GET");
  }
  auto client = server.client();
  client->set_read_timeout(5s);
  auto res = client->Post("/batch-upload", R"({"blobs": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The oldest ones were closed, the newest are still open.
  bool closed = false;
  waiting.front().receive(2s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(waiting.back().closed_by_peer());
}

// Requests one after another on an idle server are served by the worker
// that went idle last, not by each of the workers in turn (whose memory
// would be cold every time).
TEST(HttpFront, RequestsInTurnAreServedByTheWorkerIdleLast) {
  RoutedServer routes;
  std::mutex mu;
  std::set<std::thread::id> served_by;
  routes.Get("/who", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    served_by.insert(std::this_thread::get_id());
    res.set_content("ok", "text/plain");
  });
  FrontLimits limits;
  limits.worker_threads = 8;
  HttpFront front(routes, limits);
  auto port = front.bind("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message();
  std::thread serving([&] { front.run(); });
  for (int i = 0; i < 24; ++i) {
    Raw raw(*port);
    ASSERT_TRUE(raw.send("GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_THAT(raw.answer(), StartsWith("HTTP/1.1 200 OK"));
    // The worker stands idle again before the next request comes.
    std::this_thread::sleep_for(20ms);
  }
  front.stop();
  serving.join();
  // One, or a few more when a request came before its worker stood idle
  // again (a busy machine); taken in turn, all eight would serve.
  EXPECT_LE(served_by.size(), 4u);
}

}  // namespace
}  // namespace korvo::backend
