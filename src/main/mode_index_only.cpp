// The --index-only one-shot mode: indexes the working directory once and
// ends with 0 (success), 2 (some batches failed) or an error (status 1).
// Writes nothing to standard output; the outcome goes to the log, the
// phases of the run to standard error (one live line on a terminal, INFO
// lines otherwise). SIGINT or SIGTERM stop the run, which keeps what it
// uploaded; the process then ends with 128 + the signal number.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/run_control.h"
#include "index/manager.h"
#include "index/upload.h"
#include "main/modes.h"
#include "main/stop_signals.h"

namespace korvo::main {
namespace {

// Shows the phases of a run on standard error: on a terminal one line
// rewritten in place (at most ten times a second), otherwise an INFO line
// per phase and at most one a second within a phase.
class PhaseDisplay {
 public:
  explicit PhaseDisplay(bool terminal) : terminal_(terminal) {}
  ~PhaseDisplay() {
    std::lock_guard lock(mu_);
    if (terminal_ && shown_) std::fputs("\r\x1b[2K", stderr);
  }

  void show(const ProgressUpdate& u) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    std::string_view phase = std::string_view(u.message).substr(0, u.message.find(' '));
    bool new_phase = phase != phase_;
    auto gap = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
    if (!new_phase && now - last_ < gap) return;
    phase_ = std::string(phase);
    last_ = now;
    if (terminal_) {
      std::fprintf(stderr, "\r\x1b[2K%s", u.message.c_str());
      std::fflush(stderr);
      shown_ = true;
    } else {
      log::logger("korvod")->info("{}", u.message);
    }
  }

 private:
  const bool terminal_;
  std::mutex mu_;
  std::string phase_;
  std::chrono::steady_clock::time_point last_{};
  bool shown_ = false;
};

}  // namespace

ModeResult run_index_only_mode(const Args&, const std::shared_ptr<const Config>& config) {
  auto logger = log::logger("korvod");
  logger->info("Index-only mode: indexing current directory");

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  const std::string root = cwd.string();
  logger->info("Project root: {:?}", root);

  auto manager = index::IndexManager::create(config, root);
  if (!manager) return fail(manager.error());

  // A stop signal cancels the run; a watcher thread turns it into the token.
  install_stop_signals();
  CancelToken cancel;
  int done_pipe[2] = {-1, -1};
  std::thread watcher;
  if (stop_signal_fd() >= 0 && ::pipe(done_pipe) == 0) {
    watcher = std::thread([&cancel, stop = stop_signal_fd(), done = done_pipe[0]] {
      pollfd fds[2] = {{stop, POLLIN, 0}, {done, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents != 0) cancel.cancel();
    });
  }
  index::IndexResult result;
  {
    PhaseDisplay display(::isatty(2) == 1);
    RunControl control;
    control.cancel = &cancel;
    control.progress = [&display](const ProgressUpdate& u) { display.show(u); };
    // Only the counts are shown: the files are not listed.
    result = index::index_project(*manager, control, /*list_files=*/false);
  }
  if (watcher.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(done_pipe[1], &byte, 1);
    watcher.join();
    ::close(done_pipe[0]);
    ::close(done_pipe[1]);
  }
  if (int signo = received_stop_signal()) {
    logger->warn("Indexing stopped by signal {}: {}", signo, result.message);
    return 128 + signo;
  }

  if (result.status == index::IndexStatus::Success) {
    logger->info("Indexing completed successfully: {}", result.message);
    if (result.stats) {
      logger->info("Stats: {} total blobs, {} existing, {} new", result.stats->total_blobs,
                   result.stats->cached_blobs, result.stats->new_blobs);
    }
    return 0;
  }
  if (result.status == index::IndexStatus::Partial) {
    logger->warn("Indexing completed with warnings: {}", result.message);
    if (result.stats) {
      const index::IndexStats& s = *result.stats;
      if (s.failed_batches) {
        logger->warn("Stats: {} total blobs, {} existing, {} new, {} failed batches", s.total_blobs,
                     s.cached_blobs, s.new_blobs, *s.failed_batches);
      } else {
        logger->warn("Stats: {} total blobs, {} existing, {} new", s.total_blobs, s.cached_blobs,
                     s.new_blobs);
      }
    }
    return 2;
  }
  return fail("Indexing failed: " + result.message);
}

}  // namespace korvo::main
