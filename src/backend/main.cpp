// korvo-backend: the local indexing, retrieval, memory and task service.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/cli.h"
#include "base/log.h"
#include "base/version.h"

namespace {

// Every open connection holds a descriptor, idle ones included; the usual
// soft limit of 1024 would cap the service at about a thousand clients.
void raise_descriptor_limit() {
  rlimit limit{};
  // Only the soft limit is raised, and only up to the hard limit the process already has; if
  // either call fails, the limit stays as it was and start-up goes on.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Exit codes: 2 when the arguments, token, database or data directory cannot be resolved, 1 when
// the server cannot be created or bound, and 0 after help, version or a stop by signal.
int run(int argc, char** argv) {
  using namespace korvo::backend;
  korvo::log::setup_logging();
  // argv[0], the program name, is left out of the parsed arguments.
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
  if (options->version) {
    std::printf("korvo-backend %s\n", korvo::version());
    return 0;
  }
  auto token = resolve_token(*options);
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().message().c_str());
    return 2;
  }
  auto database = resolve_database(*options);
  if (!database) {
    std::fprintf(stderr, "Error: %s\n", database.error().message().c_str());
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
  // The mask is set before the server is created, so every thread started from here on inherits it
  // and SIGINT or SIGTERM reach only the sigwait below instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // With SIGPIPE ignored, writing to a peer that has closed fails with an error on that connection
  // rather than killing the process.
  signal(SIGPIPE, SIG_IGN);

  raise_descriptor_limit();
  // Start-up warnings go to stderr whatever the log level: the operator
  // must see them.
  if (std::string warning = data_dir_warning(*data_dir); !warning.empty()) {
    std::fprintf(stderr, "korvo-backend: warning: %s\n", warning.c_str());
  }
  ServerOptions server_options;
  server_options.data_dir = *data_dir;
  server_options.token = token->token;
  server_options.database = *database;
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
  std::string host =
      options->host.find(':') != std::string::npos ? "[" + options->host + "]" : options->host;
  if (options->enable_test_faults) {
    std::fputs("korvo-backend: test faults enabled (/__test/faults)\n", stderr);
  }
  if (binds_every_interface(options->host)) {
    std::fprintf(stderr,
                 "korvo-backend: warning: --listen %s binds every network interface: anyone who "
                 "can reach this machine can connect, and the bearer token is then all that "
                 "protects the stored code (traffic is plain HTTP; put TLS in front for use "
                 "beyond this machine)\n",
                 options->host.c_str());
  }
  if (token->created) {
    std::fprintf(stderr,
                 "korvo-backend: created a token in %s (readable by you only; korvod reads it)\n",
                 token->file.c_str());
  } else if (!token->file.empty()) {
    std::fprintf(stderr, "korvo-backend: token from %s\n", token->file.c_str());
  }
  if (std::string note = (*server)->storage_note(); !note.empty()) {
    std::fprintf(stderr, "korvo-backend: %s\n", note.c_str());
  }
  // The listening line comes after every other start-up message, and only once the port is bound,
  // and stderr is flushed so that a process reading stderr sees it at once.
  std::fprintf(stderr, "korvo-backend listening on http://%s:%d\n", host.c_str(), *port);
  std::fflush(stderr);

  BackendServer* raw = server->get();
  // The waiter blocks until SIGINT or SIGTERM arrives, then calls stop(), which makes listen() on
  // this thread return.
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
