// Implementation notes: the classic self-pipe. The handler only stores the
// signal number and writes one byte, both async-signal-safe; the pipe is
// non-blocking so that a burst of signals can never block the handler.
#include "main/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace korvo::main {
namespace {

std::atomic<int> g_signal{0};
int g_pipe[2] = {-1, -1};

void on_stop_signal(int signo) {
  int expected = 0;
  g_signal.compare_exchange_strong(expected, signo);
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

bool install_stop_signals() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return false;
  }
  struct sigaction action = {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

int stop_signal_fd() { return g_pipe[0]; }

int received_stop_signal() { return g_signal.load(); }

}  // namespace korvo::main
