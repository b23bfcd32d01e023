// Cancellation and progress of one long operation (a tool call, an index
// run). The MCP server makes one RunControl per tool call; the work checks
// `cancelled()` at file and batch boundaries and calls `report` as it goes.
// Both members are optional, so a default RunControl means "run to the end,
// report nothing" (one-shot modes, tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace korvo {

// Set once by whoever may stop an operation (a cancel notification, a
// signal, the end of input); read by the work. Thread-safe.
class CancelToken {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// One step of an operation: `done` of `total` (nullopt when not yet known)
// within the phase that `message` names ("Scanning files", "Processing 1,234
// of 68,032 files", "Uploading batch 12 of 1,344", "Retrieving"). The
// receiver turns successive updates into one growing figure and decides how
// often to pass them on.
struct ProgressUpdate {
  uint64_t done = 0;
  std::optional<uint64_t> total;
  std::string message;
};

struct RunControl {
  const CancelToken* cancel = nullptr;
  // Called from whichever thread does the work, possibly several at once:
  // it must be thread-safe and quick. May be empty.
  std::function<void(const ProgressUpdate&)> progress;

  bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
  void report(uint64_t done, std::optional<uint64_t> total, std::string message) const {
    if (progress) progress(ProgressUpdate{done, total, std::move(message)});
  }
};

}  // namespace korvo
