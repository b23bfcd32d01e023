// The index run: list the project's files, reuse what the stored index still
// covers, upload the new blobs to the indexing service in batches with
// adaptive concurrency, save the new index and report what happened.
// IndexManager::index_project (declared in manager.h) is the entry; the
// pieces below are exposed for it and for tests. Everything runs on the
// calling thread except per-file processing, which fans out over the worker
// pool; the upload keeps several batches in flight from that one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/blob.h"
#include "strategy/adaptive.h"

namespace korvo::index {

class IndexManager;

// Largest sum of path and content bytes in one batch request.
inline constexpr size_t kMaxBatchBytes = 1048576;

// Result statuses of an index run.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusError = "error";

struct IndexStats {
  size_t total_blobs = 0;   // reused + returned by successful uploads
  size_t cached_blobs = 0;  // reused from the stored index
  size_t new_blobs = 0;     // returned by successful uploads
  std::optional<size_t> failed_batches;  // present only when some failed
};

// What an index run did. Never an error value: failures are status "error".
struct IndexResult {
  std::string status;   // kStatusSuccess, kStatusPartial or kStatusError
  std::string message;  // one-line summary
  std::optional<IndexStats> stats;  // absent when the run stopped before merging
};

struct Batch {
  size_t index = 0;  // position in the run, from 0 (shown to users from 1)
  std::vector<Blob> blobs;
  size_t bytes = 0;  // path + content bytes of its blobs
};

// Groups blobs, in order, into batches of at most `batch_size` blobs (0
// counts as 1) and kMaxBatchBytes bytes; a single larger blob forms a batch
// of its own.
std::vector<Batch> build_batches(std::vector<Blob> blobs, size_t batch_size);

// The /batch-upload request body: {"blobs":[{"path":..,"content":..},..]}.
// Text that is not UTF-8 is sent with U+FFFD in place of the bad bytes.
std::string batch_body(const Batch& batch);

struct UploadSummary {
  std::vector<std::string> blob_names;  // from successful uploads, in completion order
  size_t failed_batches = 0;
};

// Uploads `blobs` to manager's service: up to strategy.concurrency() batches
// in flight, each with the strategy's time-out at its start, completions
// handled in the order they arrive and reported to the strategy. A batch
// above kMaxBatchBytes is not sent and counts as failed (ClientError).
UploadSummary upload_blobs_adaptive(const IndexManager& manager, std::vector<Blob> blobs,
                                    strategy::AdaptiveStrategy& strategy);

}  // namespace korvo::index
