// The adaptive upload strategy: how many batches may be in flight, the time-out
// of each newly started batch request and the number of blobs per batch, tuned
// from the outcomes of finished batches. One strategy per index run, built from
// the number of new blobs and the user's overrides. Pure logic: time enters only
// as the latencies the caller measures. Used on the upload driver's one thread;
// not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/outcome.h"
#include "strategy/metrics.h"

namespace korvo::strategy {

// What a recorded outcome did to the settings (informational).
enum class Adjustment { Unchanged, Upgraded, Downgraded };

class AdaptiveStrategy {
 public:
  static constexpr std::size_t kMaxConcurrency = 8;
  static constexpr uint64_t kMinTimeoutMs = 15000;
  static constexpr uint64_t kMaxTimeoutMs = 180000;

  // `new_blobs` picks the size tier. `timeout_override_secs` (--upload-timeout)
  // and `concurrency_override` (--upload-concurrency, 0 counts as 1) pin their
  // value; `adaptive` is false under --no-adaptive. Logs the initial settings.
  AdaptiveStrategy(uint64_t new_blobs, std::optional<uint64_t> timeout_override_secs,
                   std::optional<uint64_t> concurrency_override, bool adaptive);

  // Batches allowed in flight now (at least 1).
  std::size_t concurrency() const { return concurrency_; }
  // Time-out for a batch request started now.
  std::chrono::milliseconds timeout() const;
  uint64_t timeout_ms() const { return timeout_ms_; }
  // Blobs per batch; fixed for the run.
  std::size_t batch_size() const { return batch_size_; }

  std::size_t target_concurrency() const { return target_; }
  uint64_t base_timeout_ms() const { return base_timeout_ms_; }
  double baseline_latency_ms() const { return baseline_ms_; }
  bool adaptive() const { return adaptive_; }
  bool warmup_done() const { return warmup_done_; }
  const RuntimeMetrics& metrics() const { return metrics_; }

  // Records one finished batch (in completion order) and adjusts concurrency
  // and time-out. Changes apply to batches started afterwards.
  Adjustment record_outcome(bool success, std::chrono::milliseconds latency, UploadOutcome outcome);

 private:
  Adjustment warmup_step();
  Adjustment upgrade();
  Adjustment downgrade(std::string_view reason);

  std::optional<uint64_t> timeout_override_;
  std::optional<std::size_t> concurrency_override_;
  RuntimeMetrics metrics_;
  double baseline_ms_;
  std::size_t concurrency_;
  uint64_t timeout_ms_;
  std::size_t target_;
  uint64_t base_timeout_ms_;
  std::size_t batch_size_;
  std::size_t warmup_requests_ = 0;
  bool adaptive_;
  bool warmup_done_;
};

}  // namespace korvo::strategy
