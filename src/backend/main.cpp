// korvo-backend: the local indexing, retrieval, memory and task service.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/cli.h"
#include "base/log.h"

namespace {

int run(int argc, char** argv) {
  using namespace korvo::backend;
  korvo::log::setup_logging();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parse_args(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n\n%s", options.error().message().c_str(), kUsage);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto token = resolve_token(*options);
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().message().c_str());
    return 2;
  }
  auto data_dir = resolve_data_dir(*options);
  if (!data_dir) {
    std::fprintf(stderr, "Error: %s\n", data_dir.error().message().c_str());
    return 2;
  }

  // Signals go to one waiting thread, which stops the server cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerOptions server_options;
  server_options.data_dir = *data_dir;
  server_options.token = *token;
  server_options.enable_test_faults = options->enable_test_faults;
  server_options.model = ModelSettings::from_env();
  auto server = BackendServer::create(std::move(server_options));
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().message().c_str());
    return 1;
  }
  auto port = (*server)->bind(options->host, options->port);
  if (!port) {
    std::fprintf(stderr, "Error: %s\n", port.error().message().c_str());
    return 1;
  }
  std::string host = options->host.find(':') != std::string::npos ? "[" + options->host + "]"
                                                                    : options->host;
  if (options->enable_test_faults) {
    std::fputs("korvo-backend: test faults enabled (/__test/faults)\n", stderr);
  }
  std::fprintf(stderr, "korvo-backend listening on http://%s:%d\n", host.c_str(), *port);
  std::fflush(stderr);

  BackendServer* raw = server->get();
  std::thread waiter([raw, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    raw->stop();
  });
  waiter.detach();
  raw->listen();
  korvo::log::logger("korvo_backend")->info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
