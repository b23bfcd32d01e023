/*
 * Keeps batch samples in a fixed ring of 20 and derives the success rate by scanning that ring.
 * 5xx samples are logged and dropped before they touch any state.
 */
#include "strategy/metrics.h"

#include "base/log.h"

namespace korvo::strategy {

void RuntimeMetrics::record(const Sample& sample) {
  if (sample.outcome == UploadOutcome::ServerError) {
    log::logger("korvod::strategy::metrics")
        ->debug("Excluding 5xx error from metrics (latency={}ms)", sample.latency.count());
    return;
  }
  const double x = static_cast<double>(sample.latency.count());
  // The first kept sample replaces the baseline outright instead of blending with it.
  if (!has_ewma_) {
    ewma_ = x;
    has_ewma_ = true;
  } else {
    ewma_ = kAlpha * x + (1.0 - kAlpha) * ewma_;
  }
  if (sample.outcome == UploadOutcome::RateLimited) ++rate_limited_;

  if (count_ == kWindowSize) {
    // The count drops only when the evicted sample was rate-limited.
    if (ring_[head_].outcome == UploadOutcome::RateLimited && rate_limited_ > 0) --rate_limited_;
    ring_[head_] = sample;
    head_ = (head_ + 1) % kWindowSize;
  } else {
    ring_[(head_ + count_) % kWindowSize] = sample;
    ++count_;
  }
  ++since_change_;
}

double RuntimeMetrics::success_rate() const {
  if (count_ == 0) return 1.0;
  std::size_t ok = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (ring_[(head_ + i) % kWindowSize].success) ++ok;
  }
  return static_cast<double>(ok) / static_cast<double>(count_);
}

}  // namespace korvo::strategy
