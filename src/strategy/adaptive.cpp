// Implementation notes: the strategy starts with one batch in flight and, after
// a warm-up of 5 to 10 outcomes, jumps to the tier's target when the service
// answers reliably and fast. Afterwards it re-evaluates after every 5 outcomes
// once the 20-sample window is full: a fully successful fast window earns one
// more batch in flight (never beyond the target, so upgrades only restore what
// downgrades took) and a shorter time-out (never below the initial one);
// rate limiting, slowness or failures halve the concurrency and stretch the
// time-out by half, up to 3 minutes.
#include "strategy/adaptive.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace korvo::strategy {
namespace {

// Defaults chosen from the number of new blobs: the concurrency target, the time-out in
// milliseconds, and the blobs per batch.
struct Tier {
  std::size_t target;
  uint64_t timeout_ms;
  std::size_t batch_size;
};

// The upper bounds are exclusive: 99 blobs gives {1, 30000, 10}, 100 gives {2, 45000, 30}, and
// 2000 or more gives {4, 90000, 70}.
Tier tier_for(uint64_t new_blobs) {
  if (new_blobs < 100) return {1, 30000, 10};
  if (new_blobs < 500) return {2, 45000, 30};
  if (new_blobs < 2000) return {3, 60000, 50};
  return {4, 90000, 70};
}

// Saturates instead of wrapping, so a huge override in seconds becomes the largest uint64_t.
uint64_t seconds_to_ms(uint64_t secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

// The latency reference is 30% of the time-out, at least 1 ms: 30000 gives 9000 and 45000 gives
// 13500.
double baseline_for(uint64_t timeout_ms) {
  return std::max(0.3 * static_cast<double>(timeout_ms), 1.0);
}

std::shared_ptr<spdlog::logger> lg() { return log::logger("korvod::strategy::adaptive"); }

}  // namespace

// metrics_ is built before the body runs, so its baseline repeats the time-out choice made again
// below. Both places must stay in step.
AdaptiveStrategy::AdaptiveStrategy(uint64_t new_blobs,
                                   std::optional<uint64_t> timeout_override_secs,
                                   std::optional<uint64_t> concurrency_override, bool adaptive)
    : timeout_override_(timeout_override_secs),
      metrics_(baseline_for(timeout_override_secs ? seconds_to_ms(*timeout_override_secs)
                                                  : tier_for(new_blobs).timeout_ms)),
      adaptive_(adaptive) {
  const Tier tier = tier_for(new_blobs);
  if (concurrency_override) {
    // A concurrency override of 0 is raised to 1.
    concurrency_override_ = static_cast<std::size_t>(std::max<uint64_t>(*concurrency_override, 1));
  }
  timeout_ms_ = timeout_override_ ? seconds_to_ms(*timeout_override_) : tier.timeout_ms;
  base_timeout_ms_ = timeout_ms_;
  target_ = concurrency_override_.value_or(tier.target);
  batch_size_ = tier.batch_size;
  // Adaptive mode without an override starts at one batch in flight. Otherwise the run starts at
  // the target and keeps it.
  concurrency_ = concurrency_override_.value_or(adaptive_ ? 1 : tier.target);
  baseline_ms_ = baseline_for(timeout_ms_);
  // Warm-up runs only in adaptive mode when no concurrency override is given.
  warmup_done_ = !adaptive_ || concurrency_override_.has_value();
  lg()->info("Strategy initialized: concurrency={}, timeout={}s, adaptive={}, warmup={}",
             concurrency_, timeout_ms_ / 1000, adaptive_,
             adaptive_ && !concurrency_override_.has_value());
}

std::chrono::milliseconds AdaptiveStrategy::timeout() const {
  using Rep = std::chrono::milliseconds::rep;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Rep>::max());
  // Clamps to the largest milliseconds count, so a saturated time-out cannot turn negative on
  // conversion.
  return std::chrono::milliseconds(static_cast<Rep>(std::min(timeout_ms_, kMax)));
}

Adjustment AdaptiveStrategy::record_outcome(bool success, std::chrono::milliseconds latency,
                                            UploadOutcome outcome) {
  // Every outcome is recorded, during warm-up too, so the window and ewma already hold the warm-up
  // samples afterwards.
  metrics_.record(Sample{latency, outcome, success});
  if (!warmup_done_) return warmup_step();

  // Only both overrides together freeze the strategy. With one override, the other knob can still
  // move.
  if (!adaptive_ || (timeout_override_ && concurrency_override_)) return Adjustment::Unchanged;
  if (!metrics_.full() || metrics_.requests_since_change() < 5) return Adjustment::Unchanged;

  const double sr = metrics_.success_rate();
  // baseline_ms_ is fixed at the initial time-out. With baseline 9000, an ewma of 7000 gives a
  // load of 0.78 (upgrade when sr > 0.95), 12000 gives 1.33 (no change), and 14000 gives 1.56
  // (high_latency).
  const double load = metrics_.ewma() / baseline_ms_;
  const bool rate_limited = metrics_.rate_limited_count() > 0;
  if (load <= 0.8 && sr >= 0.7 && !rate_limited) {
    return sr > 0.95 ? upgrade() : Adjustment::Unchanged;
  }
  if (load <= 1.5 && sr >= 0.7 && !rate_limited) return Adjustment::Unchanged;
  // Any rate-limited sample in the window wins over latency and success rate as the reason.
  if (rate_limited) return downgrade("rate_limited");
  if (load > 1.5) return downgrade("high_latency");
  return downgrade("low_success_rate");
}

Adjustment AdaptiveStrategy::warmup_step() {
  ++warmup_requests_;
  // warmup_requests_ counts from 1, so outcomes 1 to 4 decide nothing and outcome 10 forces the
  // end.
  if (warmup_requests_ < 5) return Adjustment::Unchanged;

  const double sr = metrics_.success_rate();  // 1.0 over an empty window
  if (warmup_requests_ >= 10) {
    lg()->info("Warmup forced exit after {} requests (success_rate={:.1f}%)", warmup_requests_,
               sr * 100.0);
    warmup_done_ = true;
    return Adjustment::Unchanged;
  }
  if (metrics_.size() == 0) return Adjustment::Unchanged;
  if (sr >= 0.9 && metrics_.ewma() / baseline_ms_ <= 1.5) {
    lg()->info("Warmup success: jumping to target concurrency {} (success_rate={:.1f}%)", target_,
               sr * 100.0);
    warmup_done_ = true;
    const std::size_t before = concurrency_;
    if (!concurrency_override_) concurrency_ = target_;
    metrics_.reset_requests_since_change();
    // With a target of 1, or an overridden concurrency, the jump raises nothing and reports
    // Unchanged.
    return concurrency_ > before ? Adjustment::Upgraded : Adjustment::Unchanged;
  }
  // Between 0.7 and 0.9, or when too slow, warm-up keeps going until the forced exit.
  if (sr < 0.7) {
    lg()->info("Warmup failed: keeping concurrency=1 (success_rate={:.1f}%)", sr * 100.0);
    warmup_done_ = true;
  }
  return Adjustment::Unchanged;
}

Adjustment AdaptiveStrategy::upgrade() {
  const bool at_ceiling = concurrency_ >= kMaxConcurrency || concurrency_ >= target_;
  // The time-out can shrink only while it is above both the initial value and the minimum, so it
  // gives back what downgrades added.
  const bool at_floor = timeout_ms_ < kMinTimeoutMs + 1 || timeout_ms_ <= base_timeout_ms_;
  if (at_ceiling && at_floor) return Adjustment::Unchanged;

  const std::size_t old_c = concurrency_;
  const uint64_t old_t = timeout_ms_;
  if (!at_ceiling && !concurrency_override_) ++concurrency_;
  if (!at_floor && !timeout_override_) {
    // 0.8 x rounded down, in integers to avoid floating-point rounding at the edge.
    timeout_ms_ = std::max<uint64_t>(timeout_ms_ / 5 * 4 + timeout_ms_ % 5 * 4 / 5, kMinTimeoutMs);
  }
  // When nothing moved, the counter is not reset, so the next outcome evaluates again.
  if (concurrency_ == old_c && timeout_ms_ == old_t) return Adjustment::Unchanged;

  lg()->info(
      "Strategy UPGRADE: concurrency {}\u2192{}, timeout {}s\u2192{}s, success_rate={:.1f}%, "
      "ewma={:.0f}ms",
      old_c, concurrency_, old_t / 1000, timeout_ms_ / 1000, metrics_.success_rate() * 100.0,
      metrics_.ewma());
  metrics_.reset_requests_since_change();
  return Adjustment::Upgraded;
}

Adjustment AdaptiveStrategy::downgrade(std::string_view reason) {
  const std::size_t old_c = concurrency_;
  const uint64_t old_t = timeout_ms_;
  // Halving goes 4, 2, 1 and then stays at 1.
  if (!concurrency_override_) concurrency_ = std::max<std::size_t>(concurrency_ / 2, 1);
  if (!timeout_override_) {
    // 1.5 x in integers: exact for every time-out this strategy can hold.
    timeout_ms_ = std::min<uint64_t>(timeout_ms_ + timeout_ms_ / 2, kMaxTimeoutMs);
  }
  lg()->info(
      "Strategy DOWNGRADE ({}): concurrency {}\u2192{}, timeout {}s\u2192{}s, "
      "success_rate={:.1f}%, ewma={:.0f}ms",
      reason, old_c, concurrency_, old_t / 1000, timeout_ms_ / 1000,
      metrics_.success_rate() * 100.0, metrics_.ewma());
  // Resetting the counter makes the next evaluation wait another 5 outcomes.
  metrics_.reset_requests_since_change();
  return Adjustment::Downgraded;
}

}  // namespace korvo::strategy
