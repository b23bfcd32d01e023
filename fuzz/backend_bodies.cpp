// korvo-backend's request body readers, through the real server on a
// loopback port: the first input byte picks a route, the rest is the body.
// Every body must get an answer, and none may make a handler throw (the
// server would answer that with a 500).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "base/log.h"

namespace {

using korvo::backend::BackendServer;

constexpr const char* kToken = "fuzz-token-0123456789";

struct Route {
  const char* method;
  const char* path;
};
constexpr Route kRoutes[] = {
    {"POST", "/batch-upload"},      {"POST", "/agents/codebase-retrieval"},
    {"POST", "/v3/documents"},      {"POST", "/v3/documents/list"},
    {"DELETE", "/v4/memories"},     {"POST", "/v4/profile"},
    {"POST", "/v4/search"},         {"POST", "/v4/events"},
    {"POST", "/v4/learning/batch"}, {"POST", "/v1/task-groups/list"},
    {"POST", "/v1/task-groups"},    {"POST", "/v1/tasks/list"},
    {"POST", "/v1/tasks"},          {"PATCH", "/v1/tasks/t-1"},
    {"POST", "/agents/plan"},       {"POST", "/agents/ask"},
    {"POST", "/prompt-enhancer"},   {"POST", "/chat-stream"},
};

struct Harness {
  std::filesystem::path dir;
  std::unique_ptr<BackendServer> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

Harness* harness = nullptr;

void stop_harness() {
  harness->server->stop();
  harness->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(harness->dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused bodies are logged as warnings; thousands a second only cost time.
  ::setenv("SPDLOG_LEVEL", "off", 1);
  korvo::log::setup_logging();
  harness = new Harness;
  harness->dir =
      std::filesystem::temp_directory_path() / ("korvo-fuzz-backend-" + std::to_string(::getpid()));
  korvo::backend::ServerOptions options;
  options.data_dir = harness->dir;
  options.token = kToken;
  auto server = BackendServer::create(options);
  if (!server) std::abort();
  harness->server = std::move(*server);
  auto port = harness->server->bind("127.0.0.1", 0);
  if (!port) std::abort();
  harness->thread = std::thread([] { harness->server->listen(); });
  // The socket is bound: requests wait in its backlog until the loop runs.
  harness->client = std::make_unique<httplib::Client>("127.0.0.1", *port);
  harness->client->set_keep_alive(true);
  harness->client->set_read_timeout(std::chrono::seconds(30));
  harness->client->set_default_headers({{"Authorization", std::string("Bearer ") + kToken}});
  std::atexit(stop_harness);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  httplib::Client& cli = *harness->client;
  std::string method = route.method;
  auto send = [&] {
    return method == "POST"    ? cli.Post(route.path, body, "application/json")
           : method == "PATCH" ? cli.Patch(route.path, body, "application/json")
                               : cli.Delete(route.path, body, "application/json");
  };
  auto res = send();
  if (!res) res = send();      // the server may close a kept-alive connection between requests
  if (!res) __builtin_trap();  // no answer: the server is gone
  if (res->status == 500) __builtin_trap();  // a handler threw
  if (res->status >= 400 && res->body.find("\"error\"") == std::string::npos) __builtin_trap();
  return 0;
}
