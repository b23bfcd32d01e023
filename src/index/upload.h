// The index run: list the project's files, reuse what the stored index still
// covers, upload the new blobs to the indexing service in batches with
// adaptive concurrency, save the new index and report what happened.
// index_project is the entry; the pieces below are exposed for it and for tests. Everything runs on
// the calling thread except per-file processing, which fans out over the worker pool (on a thread
// of its own during a first index, which uploads while it processes); the upload keeps several
// batches in flight from that one thread.
//
// What the saved index promises: every file in it had all its blobs
// accepted by the service (in this run or an earlier one). A file whose
// upload failed, or was not reached when the run stopped, is left out, so
// the next run sends it again. A blob whose name the project already
// uploaded is not sent again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_control.h"
#include "http/batch_sender.h"
#include "index/blob.h"
#include "index/index_file.h"
#include "strategy/adaptive.h"

namespace korvo::index {

class IndexManager;

// Largest sum of path and content bytes in one batch request.
inline constexpr size_t kMaxBatchBytes = 1048576;

// How often a long upload saves the index with the files finished so far.
inline constexpr std::chrono::milliseconds kCheckpointInterval{5000};
// Test hook: another interval (nullopt: back to kCheckpointInterval).
void set_checkpoint_interval_for_testing(std::optional<std::chrono::milliseconds> interval);
// Test hook: how many files a first index processes per step of its
// pipeline and how much content processing may hold ahead of the upload
// (nullopt: back to the defaults).
struct PipelineLimits {
  size_t chunk_files;
  size_t ahead_bytes;
};
void set_pipeline_limits_for_testing(std::optional<PipelineLimits> limits);
// From this many blobs to send on, the upload strategy is the same whatever
// the total (its largest tier): a first index that has found that many
// starts uploading before it knows how many there are.
inline constexpr size_t kStrategySettledAt = 2000;
// When this many batches in a row ended without ever reaching the service
// (connection refused, host not resolved) before any batch got an answer,
// the upload stops: the service is unreachable.
inline constexpr size_t kUnreachableAfterBatches = 2;

// 68032 -> "68,032".
std::string with_thousands(uint64_t n);

// Result statuses of an index run.
// How an index run ended: every batch uploaded, some failed, or the run
// could not be made.
enum class IndexStatus { Success, Partial, Error };

struct IndexStats {
  size_t total_blobs = 0;                // reused + returned by successful uploads
  size_t cached_blobs = 0;               // reused from the stored index
  size_t new_blobs = 0;                  // returned by successful uploads
  std::optional<size_t> failed_batches;  // present only when some failed
};

// What an index run did. Never an error value: failures are status "error".
struct IndexResult {
  IndexStatus status = IndexStatus::Success;
  std::string message;              // one-line summary
  std::optional<IndexStats> stats;  // absent when the run stopped before merging
  // Every file the run indexed with its blob names, uploaded or not (the
  // names a search lists); the saved index holds the uploaded ones. Left
  // empty by a run not asked to list them that found nothing changed.
  FileMap files;
  bool cancelled = false;  // stopped by its RunControl
};

// Brings the service up to date with the project and saves the new index.
// Never fails as a call: the result carries the status. `control` may stop
// the run at a file or batch boundary and receives its progress. With
// `list_files` false the caller does not need IndexResult::files, and a run
// that finds every file as stored ends without decoding the stored names.
IndexResult index_project(const IndexManager& manager, const RunControl& control = RunControl{},
                          bool list_files = true);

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

// Groups consecutive items of these sizes by the same rule as build_batches;
// gives the index one past each batch's last item.
std::vector<size_t> batch_ends(const std::vector<uint32_t>& sizes, size_t batch_size);

struct UploadSummary {
  std::vector<std::string> blob_names;  // from successful uploads, in completion order
  size_t failed_batches = 0;
  bool cancelled = false;  // stopped by the RunControl; batches not finished count as neither
  std::optional<std::string>
      unreachable;  // the upload stopped early: the service's transport error
};

// Where an upload's batches come from. The upload asks for a batch's content
// only when it starts the batch, and tells the source how each one ended.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // Batches so far; may grow while the upload runs.
  virtual size_t count() const = 0;
  // The content of batch `index` (< count()), read now. It may hold no blob
  // (its files vanished): it is then not sent and counts as done.
  virtual Batch take(size_t index) = 0;
  virtual void finished(size_t index, const http::BatchOutcome& outcome) = 0;

  // A source fed while the upload runs (its files are still being
  // processed): whether batches may still be added.
  virtual bool growing() const { return false; }
  // Takes in what was fed since the last call (count() may grow). With
  // `wait`, first blocks until something came, the source stopped growing or
  // `stop` said true.
  virtual void refresh(bool /*wait*/, const std::function<bool()>& /*stop*/) {}
  // Whether refresh() has something to take in now. Cheap; asked while
  // waiting for batches in flight.
  virtual bool has_news() const { return false; }
  // Stops growing: everything still to come is taken in as batches that
  // will not be sent (the upload is stopping), holding no content.
  virtual void drain() {}
};

// The upload loop over any source: up to strategy.concurrency() batches in
// flight, completions handled in arrival order and reported to the strategy.
// Stops between batches when `control` is cancelled (requests in flight are
// abandoned) and when the service proves unreachable (the batches not yet
// done then fail without being sent).
UploadSummary upload_batches(const IndexManager& manager, BatchSource& source,
                             strategy::AdaptiveStrategy& strategy, const RunControl& control);

// Uploads `blobs` to manager's service: up to strategy.concurrency() batches
// in flight, each with the strategy's time-out at its start, completions
// handled in the order they arrive and reported to the strategy. A batch
// above kMaxBatchBytes is not sent and counts as failed (ClientError).
UploadSummary upload_blobs_adaptive(const IndexManager& manager, std::vector<Blob> blobs,
                                    strategy::AdaptiveStrategy& strategy,
                                    const RunControl& control = RunControl{});

// Uploads the blobs of these project files (relative paths) again, read from
// disk now, except those named in `present` (sorted): how a search heals a
// store that lost blobs. Gives the paths whose upload did not complete.
std::vector<std::string> reupload_files(const IndexManager& manager,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& present,
                                        const RunControl& control);

}  // namespace korvo::index
