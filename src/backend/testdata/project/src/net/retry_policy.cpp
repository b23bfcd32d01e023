#include "net/retry_policy.h"

#include <algorithm>
#include <chrono>

namespace net {

// How long to wait before the next attempt of a failed upload: the server's
// Retry-After when it sent one (rate limiting), else exponential backoff
// starting at one second.
std::chrono::milliseconds RetryPolicy::next_delay(int attempt, const Response& response) const {
  if (response.status == 429 && response.retry_after_seconds) {
    return std::chrono::seconds(*response.retry_after_seconds);
  }
  auto backoff = base_delay_ * (1 << std::min(attempt, 10));
  return std::min(backoff, max_delay_);
}

bool RetryPolicy::should_retry(int attempt, const Response& response) const {
  if (attempt + 1 >= max_attempts_) return false;
  return response.status == 429 || response.status >= 500;
}

}  // namespace net
