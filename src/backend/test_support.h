// Helpers for korvo-backend's tests only: the shared temporary directory and an
// in-process server on a free loopback port with a client bound to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "testing/temp_dir.h"

namespace korvo::backend::testing {

using korvo::TempDir;

inline constexpr const char* kToken = "test-token-5f1e-0123";

// A BackendServer serving on 127.0.0.1:<free port> from a thread.
class RunningServer {
 public:
  explicit RunningServer(const std::filesystem::path& data_dir, bool faults = false)
      : RunningServer(data_dir, FrontLimits{}, faults) {}
  // With a `database` URL the server keeps memories and tasks in that
  // PostgreSQL database.
  RunningServer(const std::filesystem::path& data_dir, FrontLimits limits, bool faults = false,
                const std::string& database = "") {
    ServerOptions options;
    options.data_dir = data_dir;
    options.token = kToken;
    options.enable_test_faults = faults;
    options.limits = limits;
    options.database = database;
    auto server = BackendServer::create(options);
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
    auto port = server_->bind("127.0.0.1", 0);
    if (!port) {
      ADD_FAILURE() << port.error().message();
      return;
    }
    port_ = *port;
    thread_ = std::thread([this] { server_->listen(); });
  }
  ~RunningServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  BackendServer& server() { return *server_; }

  // A client that sends the right token.
  std::unique_ptr<httplib::Client> client(const char* token = kToken) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(std::chrono::seconds(30));
    if (token) c->set_default_headers({{"Authorization", std::string("Bearer ") + token}});
    return c;
  }

  // POSTs a JSON body; gives (status, parsed body or null when not JSON).
  std::pair<int, nlohmann::json> post(const std::string& path, const std::string& body) const {
    auto res = client()->Post(path, body, "application/json");
    if (!res) return {-1, nullptr};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

 private:
  std::unique_ptr<BackendServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace korvo::backend::testing
