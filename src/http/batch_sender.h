// The retrying sender of batch uploads (POST {base}/batch-upload): at most
// three attempts per batch, a fresh x-request-id per attempt, waits of 1 s
// then 2 s after transport failures and 5xx answers, Retry-After seconds after
// 429, no retry after 400, 401 or 403. Each attempt is written to the request
// log when it is on, and each retry is announced by a WARN line.
//
// Two layers:
// - BatchSender: the decision logic of one batch, no I/O of its own. It makes
//   the request of each attempt and classifies each answer into "retry after
//   N ms" or a final BatchOutcome.
// - BatchUploader: drives many BatchSenders over one MultiDriver on the
//   calling thread, so several batches are in flight at once and retry waits
//   are timers, not sleeping threads. Use it from one thread (the upload loop).
//
// The upload loop, with the strategy deciding concurrency and time-out:
//
//   auto target = std::make_shared<BatchTarget>(BatchTarget{
//       join_url(config.base_url, "/batch-upload"), config.token,
//       get_session_id(SessionKind::IndexManager), project_root});
//   auto uploader = BatchUploader::create(client, target);   // Result<>
//   size_t next = 0;
//   while (next < batches.size() || uploader->in_flight() > 0) {
//     while (uploader->in_flight() < strategy.concurrency() && next < batches.size()) {
//       uploader->start(next, batch_body(batches[next]), strategy.timeout());
//       ++next;
//     }
//     std::optional<BatchUploader::Finished> done = uploader->wait_one();
//     strategy.record_outcome(done->outcome.success(), done->outcome.latency,
//     done->outcome.outcome); if (done->outcome.success()) append(done->outcome.blob_names); else
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "http/multi.h"
#include "http/outcome.h"

namespace korvo::http {

inline constexpr int kBatchAttempts = 3;
// Longest wait a Retry-After answer can impose on one retry; a larger value
// would stall the whole upload (and the tool call waiting on it) for hours.
inline constexpr std::chrono::milliseconds kMaxRetryAfterWait{300'000};

// Retry-After as whole seconds. Only tab and visible ASCII are accepted,
// one leading "+" is allowed, the rest must be decimal digits fitting 64
// bits. A missing, empty, signed, non-numeric or overflowing value (the
// HTTP-date form included) counts as 1; "0" is 0.
uint64_t parse_retry_after(std::optional<std::string_view> value);

// Where and as whom a run's batches are sent. Shared by every batch of a run.
struct BatchTarget {
  std::string url;                                    // the base URL followed by "/batch-upload"
  std::string token;                                  // bearer token
  std::string session_id;                             // the index manager's session id
  std::optional<std::filesystem::path> project_root;  // where the request log goes
};

// How a batch ended, after its last attempt.
struct BatchOutcome {
  UploadOutcome outcome = UploadOutcome::NetworkError;
  std::vector<std::string> blob_names;  // on success: the answer's blob_names
  // The sum of the attempts' durations (send to answer or transport error);
  // waits between attempts are not part of it.
  std::chrono::milliseconds latency{0};
  int attempts = 0;
  std::string error;  // on failure: what ended the batch (transport text, "HTTP error: 503 ...")
  // Every attempt failed before a connection was made (TransportFailure::NoConnection).
  bool never_connected = false;

  bool success() const { return outcome == UploadOutcome::Success; }
};

class BatchSender {
 public:
  // `body`: the batch's JSON text; `timeout`: the total time-out of every attempt.
  BatchSender(std::shared_ptr<const BatchTarget> target, std::string body,
              std::chrono::milliseconds timeout);

  // The request of the next attempt, with a new x-request-id. Call once per
  // attempt: first at start, then after each Retry.
  Request next_request();

  struct Retry {
    std::chrono::milliseconds delay;  // exact; the wait before the next attempt
  };
  using Step = std::variant<Retry, BatchOutcome>;

  // Classifies the answer to the request last made by next_request(): logs
  // the attempt (request log, WARN on retry) and says what comes next.
  Step on_answer(const Response& response);

  int attempts_made() const { return attempt_; }

 private:
  BatchOutcome finish(UploadOutcome outcome, std::string error);
  void log_attempt(const Response& response, bool with_body,
                   const std::optional<std::string>& error) const;

  std::shared_ptr<const BatchTarget> target_;
  std::string body_;
  std::chrono::milliseconds timeout_;
  int attempt_ = 0;       // attempts made so far
  Headers last_headers_;  // of the latest attempt, for its request-log record
  std::chrono::milliseconds latency_{0};
  bool connected_ = false;  // some attempt reached the service
};

class BatchUploader {
 public:
  // An uploader whose transfers use `client`'s defaults. Fails when the
  // driver cannot be made.
  static Result<BatchUploader> create(const Client& client,
                                      std::shared_ptr<const BatchTarget> target);

  // Starts the first attempt of a batch now. `tag` identifies the batch in
  // the Finished record (e.g. the batch index); it must differ from the tags
  // of the batches still in flight.
  void start(uint64_t tag, std::string body, std::chrono::milliseconds timeout);

  // Batches started and not yet returned by wait_one() (a batch that has
  // ended but waits to be returned still counts).
  size_t in_flight() const { return senders_.size() + finished_.size(); }

  struct Finished {
    uint64_t tag;
    BatchOutcome outcome;
  };
  // Runs transfers and retry timers until one batch has ended, and returns
  // it (one per call, in completion order); nullopt when none is in flight,
  // or when `stop` (asked every few tens of milliseconds) said true.
  // Should the transfer machinery itself fail, every batch in flight ends
  // with NetworkError and that failure's text, one per call.
  std::optional<Finished> wait_one(const std::function<bool()>& stop = {});

  // Abandons every batch in flight: running requests are dropped without
  // waiting for their answers, retry timers are cleared.
  void cancel_all();

 private:
  BatchUploader(MultiDriver driver, std::shared_ptr<const BatchTarget> target);

  MultiDriver driver_;
  std::shared_ptr<const BatchTarget> target_;
  std::map<uint64_t, BatchSender> senders_;  // by tag
  std::vector<Finished> finished_;           // ended, not yet returned
};

// Test hook: multiplies every retry wait the uploader schedules (1.0 by
// default; 0.001 turns seconds into milliseconds). The delays that are logged
// and returned by BatchSender stay exact.
void set_retry_wait_scale_for_testing(double scale);

}  // namespace korvo::http
