#include "index/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo::index {

unsigned default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

Result<void> parallel_for(size_t n, const std::function<void(size_t)>& fn, unsigned threads) {
  if (n == 0) return {};
  if (threads == 0) threads = default_worker_count();
  threads = static_cast<unsigned>(std::min<size_t>(threads, n));

  // Indexes are handed out in small blocks from one counter: cheap, and the
  // threads stay busy when some files cost far more than others.
  const size_t block = std::clamp<size_t>(n / (threads * 16), 1, 64);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::string error;

  auto work = [&] {
    try {
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        size_t start = next.fetch_add(block, std::memory_order_relaxed);
        if (start >= n) return;
        size_t end = std::min(n, start + block);
        for (size_t i = start; i < end; ++i) fn(i);
      }
    } catch (const std::exception& e) {
      std::lock_guard lock(error_mutex);
      if (error.empty()) error = e.what();
      stop = true;
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (error.empty()) error = "unknown exception in worker";
      stop = true;
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::exception&) {
    // Could not start more threads: the ones running (and this one) finish the work.
  }
  work();
  for (auto& th : pool) th.join();
  if (!error.empty()) return fail(error);
  return {};
}

}  // namespace korvo::index
