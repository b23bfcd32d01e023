// Test-only helpers for the review server and the reviewed enhancement:
// a thread-safe log recorder that can wait for a line written by another
// thread, a stand-in URL opener, and a plain HTTP client for the routes.
// Header-only; the including test binary links cpp-httplib.
#pragma once

#include <httplib.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace korvo::enhancer::testing {

// Records what one log target writes ("level message" lines, spdlog level
// names) while alive, with the target raised to `level`. Attach it from the
// test body before other threads log to the target.
class LogWatch {
 public:
  explicit LogWatch(std::string_view target, spdlog::level::level_enum level = spdlog::level::debug)
      : logger_(korvo::log::logger(target)),
        old_level_(logger_->level()),
        sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogWatch() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(old_level_);
  }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

  // Waits until a message begins with `prefix` and gives the rest of it; nothing
  // after `within`.
  std::optional<std::string> wait_for(std::string_view prefix,
                                      std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(sink_->lines_mutex);
    std::optional<std::string> found;
    sink_->changed.wait_for(lock, within, [&] {
      for (const std::string& line : sink_->messages) {
        if (line.starts_with(prefix)) {
          found = line.substr(prefix.size());
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;     // "level message"
    std::vector<std::string> messages;  // message only

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string text(msg.payload.data(), msg.payload.size());
      std::string level(spdlog::level::to_string_view(msg.level).data(),
                        spdlog::level::to_string_view(msg.level).size());
      {
        std::lock_guard lock(lines_mutex);
        lines.push_back(level + " " + text);
        messages.push_back(std::move(text));
      }
      changed.notify_all();
    }
    void flush_() override {}
  };

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<Sink> sink_;
};

// Puts a stand-in "xdg-open" first on PATH for the life of the scope: it
// appends its arguments to a file and exits 0, so no real browser starts.
class FakeOpener {
 public:
  FakeOpener() {
    std::filesystem::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls_file().string()
                          << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    std::string path = dir_.string() + (old_path_ ? ":" + *old_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeOpener() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  // One line per start of the opener: its arguments.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path calls_file() const { return dir_ / "calls.txt"; }

  TempDir tmp_{"opener"};
  const std::filesystem::path& dir_ = tmp_.path();
  std::optional<std::string> old_path_;
};

// One request to a review server on 127.0.0.1; a transport failure throws.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline Answer to_answer(const httplib::Result& result) {
  if (!result) throw std::runtime_error("request failed: " + httplib::to_string(result.error()));
  return {result->status, result->body, result->headers};
}

inline Answer http_get(int port, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  return to_answer(client.Get(target));
}

inline Answer http_post(int port, const std::string& path, const std::string& body,
                        const std::string& content_type = "application/json") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  return to_answer(client.Post(path, body, content_type));
}

}  // namespace korvo::enhancer::testing
