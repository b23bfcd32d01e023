/*
 * Runs many HTTP requests on one thread over a curl multi handle. start launches a transfer at
 * once, and start_after parks it in a time-ordered timer map. wait() turns due timers into
 * transfers, drives libcurl, and turns each finished transfer into a tagged Completion in `ready`.
 * Requests that cannot even start also land in `ready` as transport failures.
 */
#include "http/multi.h"

#include <algorithm>
#include <climits>
#include <map>

#include "http/transfer.h"

namespace korvo::http {

using Clock = std::chrono::steady_clock;

namespace {

struct Active {
  uint64_t tag = 0;
  Request request;  // libcurl points into it until the transfer ends
  detail::Transfer transfer;
  CURL* easy = nullptr;
  // Set just before the handle joins the multi, so the elapsed time excludes any start_after
  // delay.
  Clock::time_point started;
};

struct Waiting {
  uint64_t tag;
  Request request;
};

}  // namespace

struct MultiDriver::Impl {
  // The client's caches; `share` is non-null while this driver holds them.
  std::shared_ptr<detail::SharedCaches> caches;
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  detail::Defaults defaults;
  // Keyed by easy handle so collect can map libcurl's done messages back to their transfer.
  std::map<CURL*, std::unique_ptr<Active>> active;
  std::multimap<Clock::time_point, Waiting> timers;  // equal times keep insertion order
  std::vector<Completion> ready;

  // Handles are removed and freed before the multi handle is cleaned up, and the caches are
  // released only if this driver claimed them.
  ~Impl() {
    drop_active();
    if (multi) curl_multi_cleanup(multi);
    if (share != nullptr) caches->release();
  }

  void drop_active() {
    for (auto& [easy, a] : active) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    active.clear();
  }

  // Reports a start failure as a Response in `ready`, so the caller receives it from wait() like
  // any other answer.
  void fail_now(uint64_t tag, std::string error) {
    Response r;
    r.failure = TransportFailure::Other;
    r.transport_error = std::move(error);
    ready.push_back({tag, std::move(r)});
  }

  void launch(uint64_t tag, Request request) {
    auto a = std::make_unique<Active>();
    a->tag = tag;
    a->request = std::move(request);
    a->easy = curl_easy_init();
    if (a->easy == nullptr)
      return fail_now(tag, "failed to create HTTP request: curl_easy_init failed");
    if (share != nullptr) curl_easy_setopt(a->easy, CURLOPT_SHARE, share);
    // configure gets the Request already moved into Active, the copy libcurl will point into; on
    // failure the easy handle is freed here because it never joined the multi.
    if (auto error = a->transfer.configure(a->easy, a->request, defaults)) {
      curl_easy_cleanup(a->easy);
      return fail_now(tag, std::move(*error));
    }
    a->started = Clock::now();
    CURLMcode rc = curl_multi_add_handle(multi, a->easy);
    if (rc != CURLM_OK) {
      curl_easy_cleanup(a->easy);
      return fail_now(tag, std::string("cannot start HTTP request: ") + curl_multi_strerror(rc));
    }
    CURL* key = a->easy;
    active.emplace(key, std::move(a));
  }

  void launch_due() {
    auto now = Clock::now();
    // The multimap's first entry has the earliest due time, so the loop stops at the first timer
    // still in the future.
    while (!timers.empty() && timers.begin()->first <= now) {
      Waiting w = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      launch(w.tag, std::move(w.request));
    }
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second->started);
      Response response = it->second->transfer.finish(easy, code, elapsed);
      uint64_t tag = it->second->tag;
      // The handle leaves the multi before it is freed, and the Active is destroyed only after
      // finish has read the result.
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      active.erase(it);
      ready.push_back({tag, std::move(response)});
    }
  }
};

Result<MultiDriver> MultiDriver::create(const Client& client) {
  detail::ensure_curl_initialised();
  auto impl = std::make_unique<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return fail("failed to create HTTP driver: curl_multi_init failed");
  impl->defaults.timeout = client.default_timeout();
  impl->defaults.user_agent = client.default_user_agent();
  impl->defaults.max_body_bytes = client.max_body_bytes();
  // Connections, DNS answers and TLS sessions come from and go back to the
  // client's caches, unless another thread holds them right now.
  impl->caches = client.shared_caches();
  // When claim gives null, this driver runs without a share and its destructor releases nothing.
  if (impl->caches) impl->share = impl->caches->claim();
  return MultiDriver(std::move(impl));
}

MultiDriver::MultiDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MultiDriver::MultiDriver(MultiDriver&&) noexcept = default;
MultiDriver& MultiDriver::operator=(MultiDriver&&) noexcept = default;
MultiDriver::~MultiDriver() = default;

void MultiDriver::start(uint64_t tag, Request request) { impl_->launch(tag, std::move(request)); }

void MultiDriver::start_after(uint64_t tag, Request request, std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return start(tag, std::move(request));
  impl_->timers.emplace(Clock::now() + delay, Waiting{tag, std::move(request)});
}

size_t MultiDriver::pending() const {
  return impl_->active.size() + impl_->timers.size() + impl_->ready.size();
}

void MultiDriver::cancel_all() {
  impl_->drop_active();
  impl_->timers.clear();
  impl_->ready.clear();
}

Result<std::vector<MultiDriver::Completion>> MultiDriver::wait(const std::function<bool()>& stop) {
  Impl& d = *impl_;
  for (;;) {
    // stop is consulted only when no completions are waiting, so finished answers are handed out
    // before a stop takes effect.
    if (stop && d.ready.empty() && stop()) return std::vector<Completion>{};
    d.launch_due();
    if (!d.ready.empty()) return std::exchange(d.ready, {});
    if (d.active.empty() && d.timers.empty()) return std::vector<Completion>{};

    int running = 0;
    CURLMcode rc = curl_multi_perform(d.multi, &running);
    if (rc != CURLM_OK) return fail(std::string("HTTP driver failed: ") + curl_multi_strerror(rc));
    d.collect();
    if (!d.ready.empty()) return std::exchange(d.ready, {});

    // Sleep in poll until a socket is ready, libcurl's own time-out, or the
    // next timer; with no transfers running this waits out the timer alone.
    long wait_ms = stop ? static_cast<long>(kStopCheckInterval.count()) : 1000;
    if (!d.timers.empty()) {
      auto until = d.timers.begin()->first - Clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until).count();
      // Example: with stop set the cap is 50 ms; a timer due in 20.3 ms rounds up to 21, and an
      // overdue one gives a negative count clamped to 0.
      wait_ms = std::clamp<long>(static_cast<long>(ms), 0L, wait_ms);
    }
    long curl_ms = -1;
    // A negative libcurl timeout means libcurl has none set, so it does not lower the wait.
    if (curl_multi_timeout(d.multi, &curl_ms) == CURLM_OK && curl_ms >= 0)
      wait_ms = std::min(wait_ms, curl_ms);
    rc = curl_multi_poll(d.multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (rc != CURLM_OK) return fail(std::string("HTTP driver failed: ") + curl_multi_strerror(rc));
  }
}

}  // namespace korvo::http
