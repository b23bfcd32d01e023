// Sliding-window metrics of recent batch uploads: the last 20 outcomes, an
// exponentially weighted average of their latency and the number of rate-limited
// answers among them. Owned by one AdaptiveStrategy and used only on the upload
// driver's thread; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "http/outcome.h"

namespace korvo::strategy {

// One recorded batch outcome.
struct Sample {
  std::chrono::milliseconds latency{0};  // summed over all attempts of the batch
  UploadOutcome outcome = UploadOutcome::Success;
  bool success = false;  // true exactly for UploadOutcome::Success
};

class RuntimeMetrics {
 public:
  static constexpr std::size_t kWindowSize = 20;
  static constexpr double kAlpha = 0.2;

  // `baseline_ms` is the average the metrics report before any real latency.
  explicit RuntimeMetrics(double baseline_ms) : ewma_(baseline_ms) {}

  // Adds a sample to the window and the average. ServerError samples are left
  // out entirely (logged at DEBUG): a failing server says nothing about how
  // much load it can take.
  void record(const Sample& sample);

  // Successful samples / samples in the window; 1.0 for an empty window.
  double success_rate() const;

  std::size_t size() const { return count_; }
  bool full() const { return count_ == kWindowSize; }
  double ewma() const { return ewma_; }
  bool has_ewma() const { return has_ewma_; }
  std::size_t rate_limited_count() const { return rate_limited_; }
  std::size_t requests_since_change() const { return since_change_; }
  void reset_requests_since_change() { since_change_ = 0; }

 private:
  std::array<Sample, kWindowSize> ring_{};
  std::size_t head_ = 0;   // index of the oldest sample
  std::size_t count_ = 0;  // samples in the ring
  double ewma_;
  bool has_ewma_ = false;
  std::size_t since_change_ = 0;
  std::size_t rate_limited_ = 0;
};

}  // namespace korvo::strategy
