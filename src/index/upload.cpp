// Implementation notes: the run is scan -> load -> process (worker pool) ->
// merge -> upload -> save, on the calling thread. The upload loop is one
// BatchUploader over a curl multi handle: it tops up the batches in flight to
// the strategy's current concurrency, waits for whichever batch ends first
// (retry waits are timers inside the uploader) and reports each outcome to
// the strategy on this thread, so neither needs a lock. A batch's blobs are
// released as soon as its request body is built, so the run holds each
// content once, plus the bodies of the batches in flight.
#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <memory>

#include "base/log.h"
#include "base/strings.h"
#include "http/batch_sender.h"
#include "http/indexing.h"
#include "index/manager.h"
#include "index/upload.h"

namespace korvo::index {
namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger("korvod::index::manager"); }

IndexResult error_result(std::string message) {
  return IndexResult{std::string(kStatusError), std::move(message), std::nullopt};
}

}  // namespace

std::vector<Batch> build_batches(std::vector<Blob> blobs, size_t batch_size) {
  if (batch_size == 0) batch_size = 1;
  std::vector<Batch> batches;
  Batch current;
  for (Blob& blob : blobs) {
    const size_t size = blob.path.size() + blob.content.size();
    if (!current.blobs.empty() &&
        (current.bytes + size > kMaxBatchBytes || current.blobs.size() >= batch_size)) {
      current.index = batches.size();
      batches.push_back(std::move(current));
      current = Batch{};
    }
    current.blobs.push_back(std::move(blob));
    current.bytes += size;
  }
  if (!current.blobs.empty()) {
    current.index = batches.size();
    batches.push_back(std::move(current));
  }
  return batches;
}

namespace {

// Appends `text` as a JSON string, escaped as nlohmann::json writes it
// (quote, backslash, the short escapes, \u00XX for other control bytes;
// everything else as is). Text that is not UTF-8 goes through nlohmann with
// U+FFFD for the bad bytes. Written by hand because batch bodies carry up to
// 1 MiB of content each, and this is one pass with no intermediate copy.
void append_json_string(std::string& out, std::string_view text) {
  if (!strings::is_valid_utf8(text)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace

std::string batch_body(const Batch& batch) {
  std::string out;
  out.reserve(batch.bytes + batch.bytes / 8 + 32 * batch.blobs.size() + 16);
  out += "{\"blobs\":[";
  for (size_t i = 0; i < batch.blobs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":";
    append_json_string(out, batch.blobs[i].path);
    out += ",\"content\":";
    append_json_string(out, batch.blobs[i].content);
    out += '}';
  }
  out += "]}";
  return out;
}

UploadSummary upload_blobs_adaptive(const IndexManager& manager, std::vector<Blob> blobs,
                                    strategy::AdaptiveStrategy& strategy) {
  std::vector<Batch> batches = build_batches(std::move(blobs), strategy.batch_size());
  const size_t total = batches.size();
  lg()->info("Uploading {} batches (adaptive: concurrency={}, timeout={}s)", total,
             strategy.concurrency(), strategy.timeout_ms() / 1000);

  UploadSummary summary;
  auto target = std::make_shared<http::BatchTarget>(http::BatchTarget{
      join_url(manager.config().base_url, "/batch-upload"), manager.config().token,
      http::get_session_id(http::SessionKind::IndexManager), manager.project_root()});
  auto uploader = http::BatchUploader::create(manager.client(), target);
  if (!uploader) {
    lg()->error("Cannot start uploads: {}", uploader.error().message());
    for (size_t i = 0; i < total; ++i) lg()->error("Batch {} upload failed", i + 1);
    summary.failed_batches = total;
    return summary;
  }

  // Batches that end without a request (too large to send) wait here to be
  // handled like any other completion.
  std::deque<http::BatchUploader::Finished> unsent;
  size_t next = 0;
  while (next < total || uploader->in_flight() > 0 || !unsent.empty()) {
    const size_t allowed = strategy.concurrency();
    while (next < total && uploader->in_flight() + unsent.size() < allowed) {
      Batch& batch = batches[next++];
      lg()->info("Starting batch {}/{}...", batch.index + 1, total);
      if (batch.bytes > kMaxBatchBytes) {
        http::BatchOutcome too_large;
        too_large.outcome = UploadOutcome::ClientError;
        too_large.error = "batch of " + std::to_string(batch.bytes) + " bytes exceeds the limit of " +
                          std::to_string(kMaxBatchBytes) + " bytes";
        unsent.push_back({batch.index, std::move(too_large)});
      } else {
        uploader->start(batch.index, batch_body(batch), strategy.timeout());
      }
      batch.blobs = {};  // the body holds the content now
    }

    std::optional<http::BatchUploader::Finished> done;
    if (!unsent.empty()) {
      done = std::move(unsent.front());
      unsent.pop_front();
    } else {
      done = uploader->wait_one();
    }
    if (!done) break;  // nothing in flight: cannot happen while the loop condition holds

    const http::BatchOutcome& outcome = done->outcome;
    strategy.record_outcome(outcome.success(), outcome.latency, outcome.outcome);
    if (outcome.success()) {
      summary.blob_names.insert(summary.blob_names.end(), outcome.blob_names.begin(),
                                outcome.blob_names.end());
    } else {
      lg()->error("Batch {} upload failed", done->tag + 1);
      lg()->debug("Batch {} ended with {} after {} attempts: {}", done->tag + 1,
                  to_string(outcome.outcome), outcome.attempts, outcome.error);
      ++summary.failed_batches;
    }
  }
  return summary;
}

IndexResult IndexManager::index_project(const RunControl& control) const {
  (void)control;  // not consulted yet
  auto logger = lg();
  logger->info("Starting project indexing: {}", project_root());
  logger->info("Scanning files...");

  std::vector<std::string> files;
  try {
    files = collect_files();
  } catch (const std::exception& e) {
    logger->error("File scanning failed: {}", e.what());
    files.clear();
  }
  if (files.empty()) {
    logger->warn("No indexable text files found");
    return error_result("No text files found in project");
  }
  logger->info("Found {} files to process", files.size());

  IndexData stored = load_index();

  std::vector<ProcessedFile> results;
  try {
    auto processed = process_files(files, std::move(stored.files));
    if (processed) {
      results = std::move(*processed);
    } else {
      logger->error("Parallel processing failed: {}", processed.error().message());
    }
  } catch (const std::exception& e) {
    logger->error("Parallel processing failed: {}", e.what());
    results.clear();
  }
  stored = IndexData{};  // the stored entries are not needed past this point
  if (results.empty()) {
    logger->warn("No files were successfully processed");
    return error_result("No files could be processed");
  }

  MergeResult merged = merge_results(std::move(results), config_hash());
  const size_t reused = merged.reused_blobs;
  logger->info("Incremental indexing: {} cached blobs, {} new blobs", reused,
               merged.new_blobs.size());

  UploadSummary upload;
  if (merged.new_blobs.empty()) {
    logger->info("No new files to upload, using cached index");
  } else {
    const Config& cfg = config();
    strategy::AdaptiveStrategy strategy(merged.new_blobs.size(), cfg.upload_timeout,
                                        cfg.upload_concurrency, !cfg.no_adaptive);
    logger->info("Uploading {} new chunks (adaptive: {}, initial concurrency: {}, timeout: {}s)",
                 merged.new_blobs.size(), strategy.adaptive(), strategy.concurrency(),
                 strategy.timeout_ms() / 1000);
    upload = upload_blobs_adaptive(*this, std::move(merged.new_blobs), strategy);
  }

  const size_t uploaded = upload.blob_names.size();
  const size_t failed = upload.failed_batches;
  const size_t total_blobs = reused + uploaded;
  auto saved = save_index(merged.index);
  if (!saved) logger->error("Failed to save index: {}", saved.error().message());
  logger->info("Indexing complete: {} files, {} total blobs", merged.index.files.size(),
               total_blobs);

  IndexStats stats{total_blobs, reused, uploaded, std::nullopt};
  if (failed > 0) stats.failed_batches = failed;
  if (!saved) {
    return IndexResult{std::string(kStatusError),
                       fmt::format("Failed to save index (indexed {} blobs, {} failed batches)",
                                   total_blobs, failed),
                       stats};
  }
  if (failed > 0) {
    return IndexResult{std::string(kStatusPartial),
                       fmt::format("Indexed {} blobs with {} failed batches (cached: {}, new: {})",
                                   total_blobs, failed, reused, uploaded),
                       stats};
  }
  return IndexResult{std::string(kStatusSuccess),
                     fmt::format("Indexed {} blobs (cached: {}, new: {})", total_blobs, reused,
                                 uploaded),
                     stats};
}

}  // namespace korvo::index
