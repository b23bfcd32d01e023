/*
 * Implements the retry logic of batch uploads and the loop that runs many of them at once.
 * BatchSender holds one batch's state. next_request builds and counts each attempt. on_answer adds
 * the attempt's time to the latency, logs it, and returns either a Retry delay or a final
 * BatchOutcome made by finish. BatchUploader keeps one BatchSender per tag and hands their
 * requests to a MultiDriver. In wait_one it routes each answer back to its sender and reschedules
 * retries as timers. Ended batches are queued in finished_ and returned one per call. next_request
 * must precede each on_answer, because on_answer reads attempt_ to know which attempt was
 * answered.
 */
#include "http/batch_sender.h"

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log.h"
#include "http/indexing.h"
#include "http/request_log.h"

namespace korvo::http {
namespace {

// Logger name for the retry WARN lines; the tests capture lines under this same name.
constexpr std::string_view kTarget = "korvod::index::manager";

// Multiplier that wait_one applies to each Retry delay before scheduling it. It is atomic so a
// test can change it while uploads run; the delays BatchSender logs and returns are never scaled.
std::atomic<double> wait_scale{1.0};

// 1000 ms after attempt 0, 2000 ms after attempt 1.
std::chrono::milliseconds backoff(int attempt) {
  // With kBatchAttempts at 3, only attempts 0 and 1 reach this, because the third attempt is the
  // last and never retries.
  return std::chrono::milliseconds(1000LL << attempt);
}

// Converts Retry-After seconds to milliseconds, capped at kMaxRetryAfterWait. The comparison is
// done in seconds before multiplying, so huge values cannot overflow. With the 300000 ms cap,
// cap_seconds is 300: an input of 300 or more returns the cap, and 7 returns 7000 ms.
std::chrono::milliseconds retry_after_delay(uint64_t seconds) {
  uint64_t cap_seconds = static_cast<uint64_t>(kMaxRetryAfterWait.count()) / 1000;
  return seconds >= cap_seconds ? kMaxRetryAfterWait
                                : std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000);
}

// The answer of a successful upload: {"blob_names": ["...", ...]}, other keys ignored.
Result<std::vector<std::string>> decode_blob_names(const std::string& body) {
  // A body that fails to parse comes back as a discarded value instead of throwing, and the next
  // line reports it.
  auto json = json_depth::parse_or_discarded(body);
  if (json.is_discarded()) return fail("batch upload answer is not JSON");
  if (!json.is_object()) return fail("batch upload answer is not a JSON object");
  auto it = json.find("blob_names");
  if (it == json.end()) return fail("batch upload answer lacks blob_names");
  if (!it->is_array()) return fail("batch upload answer: blob_names is not a list");
  std::vector<std::string> names;
  names.reserve(it->size());
  // One non-string entry rejects the whole answer. An empty list yields an empty vector, which
  // still counts as success.
  for (const auto& name : *it) {
    if (!name.is_string()) return fail("batch upload answer: blob_names holds a non-text entry");
    names.push_back(name.get<std::string>());
  }
  return names;
}

}  // namespace

// Works in two passes. The first rejects any byte outside tab and 32..126; the second drops one
// '+' and reads digits. Spaces and tabs pass the first pass but fail the digit check, so " 7" and
// "7\t" both give 1.
uint64_t parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return 1;
  std::string_view v = *value;
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return 1;
  }
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 1;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return 1;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that n*10+digit fits before computing it. For 18446744073709551615 the last step has
    // n=1844674407370955161 and digit 5; (max-5)/10 equals n, so it passes. A final digit 6 gives
    // a limit of 1844674407370955160, below n, so the function returns 1.
    if (n > (kMax - digit) / 10) return 1;
    n = n * 10 + digit;
  }
  return n;
}

void set_retry_wait_scale_for_testing(double scale) { wait_scale.store(scale); }

BatchSender::BatchSender(std::shared_ptr<const BatchTarget> target, std::string body,
                         std::chrono::milliseconds timeout)
    : target_(std::move(target)), body_(std::move(body)), timeout_(timeout) {}

// Each call counts one more attempt and builds headers with a fresh request id. The headers are
// kept in last_headers_ so log_attempt records exactly what this attempt sent. body_ is copied,
// not moved, so it stays available for later attempts.
Request BatchSender::next_request() {
  Request r;
  r.method = "POST";
  r.url = target_->url;
  r.headers = indexing_headers(target_->token, generate_request_id(), target_->session_id);
  r.body = body_;
  r.timeout = timeout_;
  ++attempt_;
  last_headers_ = r.headers;
  return r;
}

void BatchSender::log_attempt(const Response& response, bool with_body,
                              const std::optional<std::string>& error) const {
  // Returns before building anything when the request log is off, so no record or directory is
  // created. An answer that never arrived is logged with no response part, only the error text.
  if (!request_log::is_enabled()) return;
  std::optional<request_log::LoggedResponse> logged;
  if (response.arrived()) logged = request_log::from_response(response, with_body);
  request_log::LoggedRequest request{"POST", target_->url, last_headers_, body_};
  request_log::log_request(target_->project_root, request, logged, response.elapsed, error);
}

// Copies the counters accumulated over all attempts. never_connected ends true only if every
// answered attempt was a NoConnection failure.
BatchOutcome BatchSender::finish(UploadOutcome outcome, std::string error) {
  BatchOutcome out;
  out.outcome = outcome;
  out.latency = latency_;
  out.attempts = attempt_;
  out.error = std::move(error);
  out.never_connected = !connected_;
  return out;
}

BatchSender::Step BatchSender::on_answer(const Response& response) {
  latency_ += response.elapsed;
  // attempt_ was already incremented by next_request, so after the first attempt this is 0, giving
  // backoff waits of 1000 ms and then 2000 ms.
  const int attempt = attempt_ - 1;  // the attempt just answered, counted from 0
  const bool last = attempt_ >= kBatchAttempts;
  auto logger = log::logger(kTarget);

  // Any result other than a NoConnection failure counts as reaching the service. A single timeout
  // or HTTP answer among refusals is therefore enough to clear never_connected.
  if (response.failure != TransportFailure::NoConnection) connected_ = true;
  if (!response.arrived()) {
    const std::string& error = response.transport_error;
    log_attempt(response, false, error);
    if (!last) {
      auto delay = backoff(attempt);
      logger->warn("Request failed (attempt {}/{}): {}, retrying in {}ms...", attempt_,
                   kBatchAttempts, error, delay.count());
      return Retry{delay};
    }
    // Only the last attempt's failure kind decides between Timeout and NetworkError; earlier
    // failures do not matter, and neither does the wording of the error text.
    return finish(response.failure == TransportFailure::Timeout ? UploadOutcome::Timeout
                                                                : UploadOutcome::NetworkError,
                  error);
  }

  const int status = response.status;
  // Any 2xx counts as success only if the body decodes. A 2xx with an unreadable body ends at once
  // as ClientError, with no retry. Its log record carries the status text, and the returned error
  // carries the decode message.
  if (status >= 200 && status <= 299) {
    auto names = decode_blob_names(response.body);
    if (names) {
      log_attempt(response, true, std::nullopt);
      BatchOutcome out = finish(UploadOutcome::Success, "");
      out.blob_names = std::move(*names);
      return out;
    }
    log_attempt(response, true, "HTTP error: " + status_text(status));
    return finish(UploadOutcome::ClientError, names.error().message());
  }
  // A 400 is logged with its body and no error text, and it is never retried.
  if (status == 400) {
    log_attempt(response, true, std::nullopt);
    return finish(UploadOutcome::ClientError, "HTTP error: " + status_text(status));
  }
  if (status == 401 || status == 403) {
    log_attempt(response, false, "Auth error");
    return finish(UploadOutcome::ClientError, "Auth error: " + status_text(status));
  }
  // A 429 on attempts 1 and 2 waits the parsed Retry-After seconds: 1 s when the header is absent
  // or unreadable, up to the cap. On the third attempt it falls through and ends as RateLimited.
  if (status == 429 && !last) {
    auto delay = retry_after_delay(parse_retry_after(response.header("Retry-After")));
    log_attempt(response, false,
                "Rate limited, retrying in " + std::to_string(delay.count()) + "ms");
    logger->warn("Rate limited (attempt {}/{}), retrying in {}ms...", attempt_, kBatchAttempts,
                 delay.count());
    return Retry{delay};
  }
  if (status >= 500 && status <= 599 && !last) {
    auto delay = backoff(attempt);
    log_attempt(response, false,
                "Server error, retrying in " + std::to_string(delay.count()) + "ms");
    logger->warn("Server error (attempt {}/{}), retrying in {}ms...", attempt_, kBatchAttempts,
                 delay.count());
    return Retry{delay};
  }
  // Reached by a 429 or 5xx on the last attempt, and by any other status such as 301, 404 or 408,
  // none of which are retried.
  std::string error = "HTTP error: " + status_text(status);
  log_attempt(response, false, error);
  UploadOutcome outcome = status == 429                      ? UploadOutcome::RateLimited
                          : (status >= 500 && status <= 599) ? UploadOutcome::ServerError
                                                             : UploadOutcome::ClientError;
  return finish(outcome, std::move(error));
}

// Fails only when the MultiDriver cannot be created, and passes on its error.
Result<BatchUploader> BatchUploader::create(const Client& client,
                                            std::shared_ptr<const BatchTarget> target) {
  auto driver = MultiDriver::create(client);
  if (!driver) return fail(driver.error());
  return BatchUploader(std::move(*driver), std::move(target));
}

BatchUploader::BatchUploader(MultiDriver driver, std::shared_ptr<const BatchTarget> target)
    : driver_(std::move(driver)), target_(std::move(target)) {}

// The first attempt is sent at once. The sender stays in senders_, keyed by tag, until its batch
// ends.
void BatchUploader::start(uint64_t tag, std::string body, std::chrono::milliseconds timeout) {
  auto [it, inserted] =
      senders_.insert_or_assign(tag, BatchSender(target_, std::move(body), timeout));
  (void)inserted;
  driver_.start(tag, it->second.next_request());
}

// Cancels the driver's transfers first, then forgets all senders and unreturned outcomes. After
// this, in_flight is 0 and wait_one returns nullopt.
void BatchUploader::cancel_all() {
  driver_.cancel_all();
  senders_.clear();
  finished_.clear();
}

std::optional<BatchUploader::Finished> BatchUploader::wait_one(const std::function<bool()>& stop) {
  while (finished_.empty()) {
    // With nothing running and nothing queued, returns at once instead of blocking in the driver.
    if (senders_.empty()) return std::nullopt;
    if (stop && stop()) return std::nullopt;
    auto done = driver_.wait(stop);
    if (!done) {
      // The multi handle broke: no batch in flight can end normally any more.
      driver_.cancel_all();
      for (auto& [tag, sender] : senders_) {
        BatchOutcome out;
        out.outcome = UploadOutcome::NetworkError;
        // Latency and never_connected stay at their defaults here; attempts reports the attempts
        // made so far.
        out.attempts = sender.attempts_made();
        out.error = done.error().message();
        finished_.push_back({tag, std::move(out)});
      }
      senders_.clear();
      break;
    }
    // One wait can complete several transfers. Each is routed by tag, and tags no longer in
    // senders_ are skipped.
    for (auto& [tag, response] : *done) {
      auto it = senders_.find(tag);
      if (it == senders_.end()) continue;
      BatchSender::Step step = it->second.on_answer(response);
      if (auto* retry = std::get_if<BatchSender::Retry>(&step)) {
        // Scales the exact delay for scheduling: 1000 ms times a scale of 0.01 gives 10 ms. The
        // cast to int64_t truncates any fraction.
        auto scaled = std::chrono::milliseconds(
            static_cast<int64_t>(static_cast<double>(retry->delay.count()) * wait_scale.load()));
        // next_request runs now, not when the timer fires, so attempt_ already counts the retry
        // while it waits.
        driver_.start_after(tag, it->second.next_request(), scaled);
        continue;
      }
      finished_.push_back({tag, std::move(std::get<BatchOutcome>(step))});
      senders_.erase(it);
    }
  }
  // The oldest ended batch is returned first; erasing at the front shifts the rest down.
  Finished f = std::move(finished_.front());
  finished_.erase(finished_.begin());
  return f;
}

}  // namespace korvo::http
