// Shared by the tests of every folder (src/testing/ holds no production
// code): a small indexing service on 127.0.0.1, port 0, for the tests that
// upload and search. /batch-upload answers like the real service (the blob
// names it computes from each path and content) unless a fault is scripted;
// /agents/codebase-retrieval answers with a scripted reply. It records every
// request and the largest number of uploads it was handling at once.
// Thread-safe; header-only; the test binary links cpp-httplib and korvo::index
// (for the blob names).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/blob.h"

namespace korvo::fake {

struct Reply {
  int status = 200;
  std::string body;
  std::string retry_after;  // empty: no Retry-After header
  std::chrono::milliseconds delay{0};
};

inline Reply reply(int status, std::string body = "") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Seen {
  std::string path;
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's side of the connection

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The blob paths of a /batch-upload body.
  std::vector<std::string> blob_paths() const {
    std::vector<std::string> out;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object() && json.contains("blobs"))
      for (const auto& b : json["blobs"]) out.push_back(b.value("path", ""));
    return out;
  }
};

class IndexingService {
 public:
  IndexingService() {
    server_.Post("/batch-upload",
                 [this](const httplib::Request& req, httplib::Response& res) { upload(req, res); });
    server_.Post("/agents/codebase-retrieval",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   Reply r = take("/agents/codebase-retrieval", req);
                   sleep(r.delay);
                   answer(res, r);
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~IndexingService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  IndexingService(const IndexingService&) = delete;
  IndexingService& operator=(const IndexingService&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next requests to `path` get these replies, in order; afterwards the
  // normal behaviour resumes (for retrieval: the default reply).
  void queue(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) queued_[path].push_back(std::move(r));
  }
  // Every upload whose batch holds a blob path containing `needle` gets `r`.
  void fail_batches_with(std::string needle, Reply r) {
    std::lock_guard lock(mu_);
    failing_.emplace_back(std::move(needle), std::move(r));
  }
  // Uploads holding a blob path containing `needle` are answered after `delay`.
  void delay_batches_with(std::string needle, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delays_.emplace_back(std::move(needle), delay);
  }
  // What retrieval answers when nothing is queued (default 200 {}).
  void set_retrieval_reply(Reply r) {
    std::lock_guard lock(mu_);
    retrieval_ = std::move(r);
  }

  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }
  int max_uploads_at_once() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  Reply take(const std::string& path, const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({path, req.headers, req.body, req.remote_port});
    auto it = queued_.find(path);
    if (it != queued_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    return retrieval_;
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> scripted;
    std::chrono::milliseconds delay{0};
    Seen s{"/batch-upload", req.headers, req.body, req.remote_port};
    std::vector<std::string> paths = s.blob_paths();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      auto it = queued_.find("/batch-upload");
      if (it != queued_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
      }
      for (const auto& p : paths) {
        for (const auto& [needle, r] : failing_)
          if (!scripted && p.find(needle) != std::string::npos) scripted = r;
        for (const auto& [needle, d] : delays_)
          if (p.find(needle) != std::string::npos) delay = std::max(delay, d);
      }
    }
    if (scripted) delay = std::max(delay, scripted->delay);
    sleep(delay);
    if (scripted) {
      answer(res, *scripted);
    } else {
      nlohmann::json names = nlohmann::json::array();
      auto json = nlohmann::json::parse(req.body, nullptr, false);
      for (const auto& b : json["blobs"])
        names.push_back(index::calculate_blob_name(b["path"].get<std::string>(),
                                                   b["content"].get<std::string>()));
      res.set_content(nlohmann::json{{"blob_names", names}}.dump(), "application/json");
    }
    std::lock_guard lock(mu_);
    --in_flight_;
  }

  static void answer(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    if (!r.retry_after.empty()) res.set_header("Retry-After", r.retry_after);
    res.set_content(r.body, "application/json");
  }

  void sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) return;
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<std::pair<std::string, Reply>> failing_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
  Reply retrieval_ = reply(200, "{}");
  std::vector<Seen> seen_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace korvo::fake
