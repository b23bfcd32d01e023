/*
 * Tests the adaptive upload strategy and its sliding-window metrics through their public
 * interface. Each strategy test builds an AdaptiveStrategy from a blob count, optional overrides
 * and the adaptive flag. It then feeds outcomes in completion order and checks concurrency,
 * time-out, warm-up state and the exact INFO lines logged. LogCapture redirects the two named
 * loggers into a string buffer for the life of the object, so log text is part of what is
 * asserted. The RuntimeMetrics tests check the average, the 20-sample window and the rate-limited
 * count directly.
 */
#include "strategy/adaptive.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "strategy/metrics.h"

namespace korvo::strategy {
namespace {

using std::chrono::milliseconds;
using O = UploadOutcome;

// Routes the strategy's log events into a buffer ("<level>: <text>" per line)
// for the lifetime of the object, and restores the loggers afterwards.
class LogCapture {
 public:
  // out_ is declared before sink_, so the stream is already constructed when the sink is built
  // around it; swapping those two member declarations would hand the sink an unconstructed stream.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Without this pattern lines would carry timestamps and logger names and could not be compared
    // as fixed strings.
    sink_->set_pattern("%l: %v");
    for (const char* name : {"korvod::strategy::adaptive", "korvod::strategy::metrics"}) {
      auto lg = log::logger(name);
      // Each logger's original sinks and level are saved before anything is changed, so the
      // destructor can undo exactly this.
      saved_.push_back({lg, lg->sinks(), lg->level()});
      // This replaces rather than appends, so nothing reaches the loggers' usual sinks while the
      // capture lives; both loggers share the one sink, so their lines land in the buffer in call
      // order.
      lg->sinks().assign(1, sink_);
      // Debug level is needed to see the 5xx exclusion message that RuntimeMetrics::record emits.
      lg->set_level(spdlog::level::debug);
    }
  }
  // Restoring in the destructor puts the loggers back even when a test body leaves early.
  ~LogCapture() {
    for (auto& s : saved_) {
      s.logger->sinks() = s.sinks;
      s.logger->set_level(s.level);
    }
  }
  // Every captured line, optionally only those starting with `prefix`.
  std::vector<std::string> lines(const std::string& prefix = "") const {
    std::vector<std::string> out;
    // With the default prefix every captured line is returned; a trailing newline does not yield
    // an extra empty line.
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // Empties the buffer so later assertions ignore earlier output, such as the initialization line.
  void clear() { out_.str(""); }

 private:
  struct Saved {
    std::shared_ptr<spdlog::logger> logger;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level;
  };
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<Saved> saved_;
};

// Each case pins the values a fresh strategy reports. The tiers expected here are: below 100
// blobs, target 1, 10 blobs per batch and 30 s; 100 to 499 give 2, 30 and 45 s; 500 to 1999 give
// 3, 50 and 60 s; 2000 and up give 4, 70 and 90 s. The baseline latency is 0.3 of the time-out,
// for example 0.3 × 90000 = 27000 ms, and the metrics average starts there.
TEST(AdaptiveStrategy, InitialSettingsPerTierAndOverride) {
  struct Case {
    uint64_t n;
    std::optional<uint64_t> timeout_override, concurrency_override;
    bool adaptive;
    size_t concurrency, target, batch_size;
    uint64_t timeout_ms;
    double baseline;
    bool warmup_done;
    std::string message;
  };
  // Tier boundaries are checked on both sides (99/100, 499/500, 1999/2000). An adaptive run
  // without a concurrency override starts at one batch in warm-up. A non-adaptive run or a
  // concurrency override starts at the target with warm-up already marked done. A time-out
  // override of 0 s gives a 0 ms time-out, yet the expected baseline is 1.0, not 0.
  const Case cases[] = {
      {0,
       {},
       {},
       true,
       1,
       1,
       10,
       30000,
       9000,
       false,
       "Strategy initialized: concurrency=1, timeout=30s, adaptive=true, warmup=true"},
      {99,
       {},
       {},
       true,
       1,
       1,
       10,
       30000,
       9000,
       false,
       "Strategy initialized: concurrency=1, timeout=30s, adaptive=true, warmup=true"},
      {100,
       {},
       {},
       true,
       1,
       2,
       30,
       45000,
       13500,
       false,
       "Strategy initialized: concurrency=1, timeout=45s, adaptive=true, warmup=true"},
      {499,
       {},
       {},
       true,
       1,
       2,
       30,
       45000,
       13500,
       false,
       "Strategy initialized: concurrency=1, timeout=45s, adaptive=true, warmup=true"},
      {500,
       {},
       {},
       true,
       1,
       3,
       50,
       60000,
       18000,
       false,
       "Strategy initialized: concurrency=1, timeout=60s, adaptive=true, warmup=true"},
      {1999,
       {},
       {},
       true,
       1,
       3,
       50,
       60000,
       18000,
       false,
       "Strategy initialized: concurrency=1, timeout=60s, adaptive=true, warmup=true"},
      {2000,
       {},
       {},
       true,
       1,
       4,
       70,
       90000,
       27000,
       false,
       "Strategy initialized: concurrency=1, timeout=90s, adaptive=true, warmup=true"},
      // Not adaptive: starts at the tier target, no warm-up.
      {3000,
       {},
       {},
       false,
       4,
       4,
       70,
       90000,
       27000,
       true,
       "Strategy initialized: concurrency=4, timeout=90s, adaptive=false, warmup=false"},
      {150,
       {},
       {},
       false,
       2,
       2,
       30,
       45000,
       13500,
       true,
       "Strategy initialized: concurrency=2, timeout=45s, adaptive=false, warmup=false"},
      // A concurrency override skips the warm-up and is also the target.
      {3000,
       {},
       3,
       true,
       3,
       3,
       70,
       90000,
       27000,
       true,
       "Strategy initialized: concurrency=3, timeout=90s, adaptive=true, warmup=false"},
      {10,
       {},
       6,
       false,
       6,
       6,
       10,
       30000,
       9000,
       true,
       "Strategy initialized: concurrency=6, timeout=30s, adaptive=false, warmup=false"},
      // 0 counts as 1.
      {3000,
       {},
       0,
       true,
       1,
       1,
       70,
       90000,
       27000,
       true,
       "Strategy initialized: concurrency=1, timeout=90s, adaptive=true, warmup=false"},
      // A time-out override replaces the tier time-out and the baseline with it.
      {3000,
       10,
       {},
       true,
       1,
       4,
       70,
       10000,
       3000,
       false,
       "Strategy initialized: concurrency=1, timeout=10s, adaptive=true, warmup=true"},
      {50,
       0,
       {},
       true,
       1,
       1,
       10,
       0,
       1.0,
       false,
       "Strategy initialized: concurrency=1, timeout=0s, adaptive=true, warmup=true"},
  };
  // The message doubles as the trace label and as the single INFO line the constructor must log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " n=" + std::to_string(c.n));
    LogCapture logs;
    AdaptiveStrategy s(c.n, c.timeout_override, c.concurrency_override, c.adaptive);
    EXPECT_EQ(s.concurrency(), c.concurrency);
    EXPECT_EQ(s.target_concurrency(), c.target);
    EXPECT_EQ(s.batch_size(), c.batch_size);
    EXPECT_EQ(s.timeout_ms(), c.timeout_ms);
    EXPECT_EQ(s.timeout(), milliseconds(c.timeout_ms));
    // Right after construction the current time-out equals the base time-out, so one expected
    // value serves both.
    EXPECT_EQ(s.base_timeout_ms(), c.timeout_ms);
    EXPECT_DOUBLE_EQ(s.baseline_latency_ms(), c.baseline);
    // Before any sample the metrics average must equal the baseline the strategy handed to
    // RuntimeMetrics.
    EXPECT_DOUBLE_EQ(s.metrics().ewma(), c.baseline);
    EXPECT_EQ(s.warmup_done(), c.warmup_done);
    // Exactly one line is expected at any level, so the constructor may log nothing besides the
    // initialization message.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info: " + c.message});
  }
}

// A time-out override of UINT64_MAX seconds cannot be converted to milliseconds without overflow;
// the test expects the millisecond value to stop at UINT64_MAX and the chrono duration to stay
// positive instead of wrapping.
TEST(AdaptiveStrategy, HugeTimeoutOverrideSaturates) {
  AdaptiveStrategy s(10, UINT64_MAX, {}, true);
  EXPECT_EQ(s.timeout_ms(), UINT64_MAX);
  EXPECT_GT(s.timeout().count(), 0);
}

// A run of identical outcomes.
struct Run {
  int count;
  O outcome;
  int64_t latency_ms;
};

// One table row: the strategy's inputs, the outcome runs to feed, and the state and INFO lines
// expected afterwards.
struct Scenario {
  std::string name;
  uint64_t n;
  std::optional<uint64_t> timeout_override, concurrency_override;
  bool adaptive;
  std::vector<Run> runs;
  size_t concurrency;
  uint64_t timeout_ms;
  bool warmup_done;
  std::vector<std::string> info;  // INFO lines after the initial one, in order
};

// Feeds each run's outcome count times; the success flag is derived from the outcome, so only
// Success is ever recorded as a success.
void play(AdaptiveStrategy& s, const std::vector<Run>& runs) {
  for (const Run& r : runs) {
    for (int i = 0; i < r.count; ++i) {
      s.record_outcome(r.outcome == O::Success, milliseconds(r.latency_ms), r.outcome);
    }
  }
}

TEST(AdaptiveStrategy, OutcomeSequences) {
  // Two traces worth following. One 429: 5 warm-up outcomes plus 14 successes plus the 429 fill
  // the 20-sample window, so concurrency halves from 4 to 2 and 90 s grows by half to 135 s. The
  // 429 stays in the window, so 5 and then 10 more successes downgrade again, to 1 and 180 s, then
  // 1 and 180 s at the cap. One slow answer: the average of 2000 becomes 0.2 × 200000 + 0.8 × 2000
  // = 41600 ms, above 1.5 × 27000 = 40500, so it downgrades; the upgrades that follow shrink the
  // time-out by 0.8, from 135 to 108 to 86.4 s.
  const Scenario scenarios[] = {
      {"small run: warm-up success jumps to the tier target of 1",
       50,
       {},
       {},
       true,
       {{5, O::Success, 1000}},
       1,
       30000,
       true,
       {"info: Warmup success: jumping to target concurrency 1 (success_rate=100.0%)"}},
      {"warm-up needs five outcomes",
       3000,
       {},
       {},
       true,
       {{4, O::Success, 2000}},
       1,
       90000,
       false,
       {}},
      {"large run: five fast successes jump from 1 to 4",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000}},
       4,
       90000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)"}},
      {"warm-up failure keeps one batch in flight",
       3000,
       {},
       {},
       true,
       {{5, O::Timeout, 2000}},
       1,
       90000,
       true,
       {"info: Warmup failed: keeping concurrency=1 (success_rate=0.0%)"}},
      {"slow but reliable warm-up runs into the forced exit",
       3000,
       {},
       {},
       true,
       {{10, O::Success, 50000}},
       1,
       90000,
       true,
       {"info: Warmup forced exit after 10 requests (success_rate=100.0%)"}},
      {"success rate between 70% and 90% keeps warming up until the forced exit",
       3000,
       {},
       {},
       true,
       {{4, O::Success, 2000}, {1, O::NetworkError, 2000}, {5, O::Success, 2000}},
       1,
       90000,
       true,
       {"info: Warmup forced exit after 10 requests (success_rate=90.0%)"}},
      {"5xx counts for the warm-up but not in the window: forced exit over an empty window",
       3000,
       {},
       {},
       true,
       {{10, O::ServerError, 3000}},
       1,
       90000,
       true,
       {"info: Warmup forced exit after 10 requests (success_rate=100.0%)"}},
      {"5xx outcomes count towards the five warm-up requests",
       3000,
       {},
       {},
       true,
       {{3, O::ServerError, 3000}, {2, O::Success, 2000}},
       4,
       90000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)"}},
      {"a rate-limited answer in the window lowers the success rate of the warm-up",
       3000,
       {},
       {},
       true,
       {{4, O::Success, 2000}, {1, O::RateLimited, 2000}},
       1,
       90000,
       false,
       {}},
      {"at the target with the base time-out an upgrade changes nothing",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000}, {40, O::Success, 2000}},
       4,
       90000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)"}},
      {"one 429 in a full window downgrades, down to one batch and the 180 s cap",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000},
        {14, O::Success, 2000},
        {1, O::RateLimited, 2000},
        {10, O::Success, 2000}},
       1,
       180000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 4\u21922, timeout 90s\u2192135s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 2\u21921, timeout 135s\u2192180s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 1\u21921, timeout 180s\u2192180s, "
        "success_rate=95.0%, ewma=2000ms"}},
      {"a slow answer downgrades for latency; fast answers then restore up to the target only",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000},
        {15, O::Success, 2000},
        {1, O::Success, 200000},
        {20, O::Success, 2000}},
       4,
       86400,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)",
        "info: Strategy DOWNGRADE (high_latency): concurrency 4\u21922, timeout 90s\u2192135s, "
        "success_rate=100.0%, ewma=41600ms",
        "info: Strategy UPGRADE: concurrency 2\u21923, timeout 135s\u2192108s, "
        "success_rate=100.0%, ewma=14976ms",
        "info: Strategy UPGRADE: concurrency 3\u21924, timeout 108s\u219286s, "
        "success_rate=100.0%, ewma=6252ms"}},
      {"failures in a full window downgrade for the success rate",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000}, {15, O::NetworkError, 2000}},
       2,
       135000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)",
        "info: Strategy DOWNGRADE (low_success_rate): concurrency 4\u21922, "
        "timeout 90s\u2192135s, success_rate=25.0%, ewma=2000ms"}},
      {"19 of 20 successes never upgrade; 20 of 20 do, one step per five outcomes",
       3000,
       {},
       {},
       true,
       {{5, O::Timeout, 2000},
        {19, O::Success, 2000},
        {1, O::Success, 2000},
        {4, O::Success, 2000},
        {1, O::Success, 2000},
        {5, O::Success, 2000},
        {20, O::Success, 2000}},
       4,
       90000,
       true,
       {"info: Warmup failed: keeping concurrency=1 (success_rate=0.0%)",
        "info: Strategy UPGRADE: concurrency 1\u21922, timeout 90s\u219290s, "
        "success_rate=100.0%, ewma=2000ms",
        "info: Strategy UPGRADE: concurrency 2\u21923, timeout 90s\u219290s, "
        "success_rate=100.0%, ewma=2000ms",
        "info: Strategy UPGRADE: concurrency 3\u21924, timeout 90s\u219290s, "
        "success_rate=100.0%, ewma=2000ms"}},
      {"between 0.8 and 1.5 of the baseline nothing changes",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 30000}, {30, O::Success, 30000}},
       4,
       90000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)"}},
      {"5xx after the warm-up never enters the window",
       3000,
       {},
       {},
       true,
       {{5, O::Success, 2000}, {15, O::Success, 2000}, {30, O::ServerError, 90000}},
       4,
       90000,
       true,
       {"info: Warmup success: jumping to target concurrency 4 (success_rate=100.0%)"}},
      {"concurrency override: time-out still grows on downgrades and shrinks on upgrades",
       3000,
       {},
       3,
       true,
       {{19, O::Success, 2000}, {1, O::RateLimited, 2000}, {20, O::Success, 2000}},
       3,
       144000,
       true,
       {"info: Strategy DOWNGRADE (rate_limited): concurrency 3\u21923, timeout 90s\u2192135s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 3\u21923, timeout 135s\u2192180s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 3\u21923, timeout 180s\u2192180s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 3\u21923, timeout 180s\u2192180s, "
        "success_rate=95.0%, ewma=2000ms",
        "info: Strategy UPGRADE: concurrency 3\u21923, timeout 180s\u2192144s, "
        "success_rate=100.0%, ewma=2000ms"}},
      {"time-out override: a downgrade at concurrency 1 is logged although nothing changes",
       50,
       20,
       {},
       true,
       {{5, O::Success, 1000},
        {14, O::Success, 1000},
        {1, O::RateLimited, 1000},
        {4, O::Success, 1000}},
       1,
       20000,
       true,
       {"info: Warmup success: jumping to target concurrency 1 (success_rate=100.0%)",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 1\u21921, timeout 20s\u219220s, "
        "success_rate=95.0%, ewma=1000ms"}},
      {"time-out override: the counter restarts after a no-change downgrade",
       50,
       20,
       {},
       true,
       {{5, O::Success, 1000},
        {14, O::Success, 1000},
        {1, O::RateLimited, 1000},
        {5, O::Success, 1000}},
       1,
       20000,
       true,
       {"info: Warmup success: jumping to target concurrency 1 (success_rate=100.0%)",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 1\u21921, timeout 20s\u219220s, "
        "success_rate=95.0%, ewma=1000ms",
        "info: Strategy DOWNGRADE (rate_limited): concurrency 1\u21921, timeout 20s\u219220s, "
        "success_rate=95.0%, ewma=1000ms"}},
      {"both overrides: nothing is ever adjusted",
       3000,
       60,
       2,
       true,
       {{40, O::RateLimited, 200000}},
       2,
       60000,
       true,
       {}},
      {"not adaptive: tier values stay whatever happens",
       3000,
       {},
       {},
       false,
       {{40, O::Timeout, 200000}, {5, O::ServerError, 100}},
       4,
       90000,
       true,
       {}},
  };
  // Other expectations in the table: five outcomes end the warm-up only with enough successes and
  // a low enough average, otherwise it runs on to a forced exit at ten. 5xx outcomes count towards
  // those requests but never enter the window. Upgrades need a full window of 20 successes and
  // come at most once per five recorded outcomes. A downgrade that changes nothing under a pinned
  // time-out still restarts that count.
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    LogCapture logs;
    AdaptiveStrategy s(sc.n, sc.timeout_override, sc.concurrency_override, sc.adaptive);
    // Drops the initialization line so that only lines logged while the outcomes are played are
    // compared.
    logs.clear();
    play(s, sc.runs);
    EXPECT_EQ(s.concurrency(), sc.concurrency);
    EXPECT_EQ(s.timeout_ms(), sc.timeout_ms);
    EXPECT_EQ(s.warmup_done(), sc.warmup_done);
    // Only INFO lines are compared, so DEBUG lines such as the 5xx exclusion do not disturb the
    // expected list.
    EXPECT_EQ(logs.lines("info: "), sc.info);
  }
}

// The return value is checked per call: the first four warm-up outcomes report Unchanged. The
// fifth reports Upgraded because it jumps from 1 to the target of 4. The 429 that fills the window
// (5 + 14 + 1 = 20 samples) reports Downgraded, to 2.
TEST(AdaptiveStrategy, ReportsWhatEachOutcomeDid) {
  AdaptiveStrategy s(3000, {}, {}, true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.record_outcome(true, milliseconds(2000), O::Success), Adjustment::Unchanged);
  }
  EXPECT_EQ(s.record_outcome(true, milliseconds(2000), O::Success), Adjustment::Upgraded);
  for (int i = 0; i < 14; ++i) s.record_outcome(true, milliseconds(2000), O::Success);
  EXPECT_EQ(s.record_outcome(false, milliseconds(2000), O::RateLimited), Adjustment::Downgraded);
  EXPECT_EQ(s.concurrency(), 2u);
}

// A non-adaptive strategy isolates the metrics path: a ServerError must not enter the window, set
// the average or count towards requests since the last change, and is expected to leave one DEBUG
// line.
TEST(AdaptiveStrategy, ServerErrorsAreLoggedAtDebugAndLeaveMetricsAlone) {
  LogCapture logs;
  AdaptiveStrategy s(3000, {}, {}, false);
  s.record_outcome(false, milliseconds(1234), O::ServerError);
  EXPECT_EQ(s.metrics().size(), 0u);
  EXPECT_FALSE(s.metrics().has_ewma());
  EXPECT_EQ(s.metrics().requests_since_change(), 0u);
  EXPECT_EQ(logs.lines("debug: "),
            std::vector<std::string>{"debug: Excluding 5xx error from metrics (latency=1234ms)"});
}

// RuntimeMetrics alone with a 9000 ms baseline: before any sample the average is the baseline and
// the empty window reports full success.
TEST(RuntimeMetrics, AverageWindowAndRateLimitedCount) {
  RuntimeMetrics m(9000);
  EXPECT_DOUBLE_EQ(m.ewma(), 9000);
  EXPECT_DOUBLE_EQ(m.success_rate(), 1.0);

  m.record({milliseconds(1000), O::Success, true});  // the first real latency replaces the baseline
  EXPECT_DOUBLE_EQ(m.ewma(), 1000);
  m.record({milliseconds(6000), O::RateLimited, false});
  // 0.2 × 6000 + 0.8 × 1000 = 2000 ms; the 429 counts as a failure, so one of two samples
  // succeeded.
  EXPECT_DOUBLE_EQ(m.ewma(), 0.2 * 6000 + 0.8 * 1000);
  EXPECT_EQ(m.rate_limited_count(), 1u);
  EXPECT_DOUBLE_EQ(m.success_rate(), 0.5);

  // 18 more fill the window; the 429 is still inside.
  for (int i = 0; i < 18; ++i) m.record({milliseconds(1000), O::Success, true});
  // 2 + 18 = 20 samples fill the window exactly.
  EXPECT_TRUE(m.full());
  EXPECT_EQ(m.rate_limited_count(), 1u);
  EXPECT_DOUBLE_EQ(m.success_rate(), 19.0 / 20.0);

  // With a full window each new sample overwrites the oldest, so the first success leaves before
  // the 429 does.
  m.record({milliseconds(1000), O::Success, true});  // drops the first success
  EXPECT_EQ(m.rate_limited_count(), 1u);
  m.record({milliseconds(1000), O::Success, true});  // drops the 429
  EXPECT_EQ(m.rate_limited_count(), 0u);
  EXPECT_EQ(m.size(), RuntimeMetrics::kWindowSize);
  EXPECT_DOUBLE_EQ(m.success_rate(), 1.0);
  // The counter counts every non-5xx sample since construction, 1 + 1 + 18 + 1 + 1 = 22, and is
  // not bounded by the window size.
  EXPECT_EQ(m.requests_since_change(), 22u);
  m.reset_requests_since_change();
  EXPECT_EQ(m.requests_since_change(), 0u);
}

// The rate-limited count must follow evictions: 50 429s leave 20 in the window, 19 timeouts push
// out all but one, and a client error pushes out the last.
TEST(RuntimeMetrics, ManyRateLimitedSamplesCycleThroughTheWindow) {
  RuntimeMetrics m(1);
  for (int i = 0; i < 50; ++i) m.record({milliseconds(10), O::RateLimited, false});
  EXPECT_EQ(m.rate_limited_count(), 20u);
  for (int i = 0; i < 19; ++i) m.record({milliseconds(10), O::Timeout, false});
  EXPECT_EQ(m.rate_limited_count(), 1u);
  m.record({milliseconds(10), O::ClientError, false});
  EXPECT_EQ(m.rate_limited_count(), 0u);
  // The window now holds only failures: 19 timeouts and one client error.
  EXPECT_DOUBLE_EQ(m.success_rate(), 0.0);
}

}  // namespace
}  // namespace korvo::strategy
