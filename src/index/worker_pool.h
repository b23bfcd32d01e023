// A data-parallel loop for per-file work: runs a function for every index of
// a range on a few threads and lets results go into a pre-sized vector, so
// the input order is kept without sorting. Call from any thread; the call
// blocks until every index is done.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace korvo::index {

// std::thread::hardware_concurrency(), at least 1.
unsigned default_worker_count();

// Calls fn(i) once for every i in [0, n) on up to `threads` threads (0:
// default_worker_count()), the calling thread included. When fn throws, the
// remaining indexes are skipped and the first exception's text is returned as
// the error.
Result<void> parallel_for(size_t n, const std::function<void(size_t)>& fn, unsigned threads = 0);

}  // namespace korvo::index
