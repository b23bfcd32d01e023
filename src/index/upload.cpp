// Implementation notes: a run against a stored index is scan -> load ->
// process (worker pool) -> plan -> upload -> save, on the calling thread.
// Processing names every blob and keeps only its size; the upload reads a
// batch's files again when it starts the batch (from the page cache,
// normally) and checks them against the content hash taken before, so the
// run holds the content of the files being processed and of the batches in
// flight only, whatever the project's size. A file that changed in between
// is processed again and its new blobs go out in extra batches.
//
// A run with nothing stored to carry over (the first index) is one pipeline
// instead: a thread processes the files in chunks, in walk order, keeping
// the content of their new blobs, while the calling thread plans each chunk
// as it comes and uploads its batches, made from that content (each file is
// read once). Processing stays within a few MiB of content ahead of the
// upload. The upload starts as soon as the strategy's settings are certain
// (kStrategySettledAt blobs), and a file is checked by its time and size when
// its first batch starts: one that changed is processed again as above.
//
// The upload loop is one BatchUploader over a curl multi handle: it tops up
// the batches in flight to the strategy's current concurrency, waits for
// whichever batch ends first (retry waits are timers inside the uploader) and
// reports each outcome to the strategy on this thread, so neither needs a
// lock. A file joins the index to be saved when the last of its batches
// succeeds; every kCheckpointInterval the index is saved with the files
// finished so far, so a killed run loses at most that much work.
#include "index/upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ranges>
#include <thread>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.h"
#include "base/utf8.h"
#include "http/batch_sender.h"
#include "http/indexing.h"
#include "index/manager.h"
#include "index/sent_names.h"

namespace korvo::index {
namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger("korvod::index::manager"); }

std::atomic<int64_t> checkpoint_interval_ms{kCheckpointInterval.count()};

// Files a first index processes per step of its pipeline, and the content
// (path + content bytes of new blobs) that processing may get ahead of the
// upload by before it waits.
constexpr size_t kPipelineChunkFiles = 128;
constexpr size_t kPipelineAheadBytes = size_t{4} << 20;
std::atomic<size_t> pipeline_chunk_files{kPipelineChunkFiles};
std::atomic<size_t> pipeline_ahead_bytes{kPipelineAheadBytes};

IndexResult error_result(std::string message) {
  IndexResult r;
  r.status = IndexStatus::Error;
  r.message = std::move(message);
  return r;
}

IndexResult cancelled_result() {
  lg()->info("Indexing cancelled");
  IndexResult r = error_result("Indexing cancelled");
  r.cancelled = true;
  return r;
}

}  // namespace

void set_checkpoint_interval_for_testing(std::optional<std::chrono::milliseconds> interval) {
  checkpoint_interval_ms.store(interval.value_or(kCheckpointInterval).count());
}

void set_pipeline_limits_for_testing(std::optional<PipelineLimits> limits) {
  pipeline_chunk_files.store(limits ? std::max<size_t>(limits->chunk_files, 1)
                                    : kPipelineChunkFiles);
  pipeline_ahead_bytes.store(limits ? limits->ahead_bytes : kPipelineAheadBytes);
}

std::string with_thousands(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::vector<size_t> batch_ends(const std::vector<uint32_t>& sizes, size_t batch_size) {
  if (batch_size == 0) batch_size = 1;
  std::vector<size_t> ends;
  size_t count = 0, bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (count > 0 && (bytes + sizes[i] > kMaxBatchBytes || count >= batch_size)) {
      ends.push_back(i);
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += sizes[i];
  }
  if (count > 0) ends.push_back(sizes.size());
  return ends;
}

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

// Input bytes escaped per step of append_json_string: the output of a step
// (at most 6 bytes per input byte, plus the last UTF-8 sequence and one
// vector of slack) is written into room made for it beforehand.
constexpr size_t kEscapeStep = 8192;
constexpr size_t kEscapeRoom = 6 * kEscapeStep + 32;

// Writes the JSON escape of control byte, quote or backslash `c` at `w`;
// gives the end.
char* write_escape(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *w++ = '\\';
  switch (c) {
    case '"':
      *w++ = '"';
      break;
    case '\\':
      *w++ = '\\';
      break;
    case '\b':
      *w++ = 'b';
      break;
    case '\f':
      *w++ = 'f';
      break;
    case '\n':
      *w++ = 'n';
      break;
    case '\r':
      *w++ = 'r';
      break;
    case '\t':
      *w++ = 't';
      break;
    default:
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0xf];
  }
  return w;
}

// Appends `text` as a JSON string, escaped as nlohmann::json writes it
// (quote, backslash, the short escapes, \u00XX for other control bytes;
// everything else as is). Text that is not UTF-8 goes through nlohmann with
// U+FFFD for the bad bytes. Written by hand because batch bodies carry up to
// 1 MiB of content each: one scan finds the bytes to escape and checks the
// UTF-8, 16 bytes at a time over ASCII where SSE2 is there, and writes
// straight into the body.
void append_json_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  bool valid = true;
  size_t i = 0;
  while (i < n && valid) {
    const size_t step_end = std::min(n, i + kEscapeStep);
    const size_t at = out.size();
    out.resize_and_overwrite(at + kEscapeRoom, [&](char* buf, size_t) {
      char* w = buf + at;
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i below_space = _mm_set1_epi8(0x1F);
#endif
      while (i < step_end) {
#if defined(__SSE2__)
        if (i + 16 <= n) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          // max(v, 0x1F) == 0x1F exactly for the bytes up to 0x1F, compared
          // unsigned; the top bit of each byte marks the bytes above 0x7F.
          const __m128i special =
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                           _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
          const int mask = _mm_movemask_epi8(special) | _mm_movemask_epi8(v);
          if (mask == 0) {
            w += 16;
            i += 16;
            continue;
          }
          const auto plain = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          w += plain;
          i += plain;
        }
#endif
        const unsigned char c = p[i];
        if (c >= 0x80) {
          const size_t len = utf8::sequence_length(text, i);
          if (len == 0) {
            valid = false;
            break;
          }
          std::memcpy(w, p + i, len);
          w += len;
          i += len;
        } else if (c < 0x20 || c == '"' || c == '\\') {
          w = write_escape(w, c);
          ++i;
        } else {
          *w++ = static_cast<char>(c);
          ++i;
        }
      }
      return static_cast<size_t>(w - buf);
    });
  }
  if (!valid) {
    out.resize(start);
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
}

}  // namespace

std::string batch_body(const Batch& batch) {
  std::string out;
  // Room for the escapes of typical source text, and for one step of the
  // escape beyond it, so that the body is allocated once.
  out.reserve(batch.bytes + batch.bytes / 8 + 32 * batch.blobs.size() + kEscapeRoom);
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

namespace {

// Batches held in memory from the start.
class MemorySource : public BatchSource {
 public:
  explicit MemorySource(std::vector<Batch> batches) : batches_(std::move(batches)) {}
  size_t count() const override { return batches_.size(); }
  Batch take(size_t index) override { return std::move(batches_[index]); }
  void finished(size_t, const http::BatchOutcome&) override {}

 private:
  std::vector<Batch> batches_;
};

http::BatchOutcome failed_outcome(UploadOutcome kind, std::string error) {
  http::BatchOutcome out;
  out.outcome = kind;
  out.error = std::move(error);
  return out;
}

}  // namespace

UploadSummary upload_batches(const IndexManager& manager, BatchSource& source,
                             strategy::AdaptiveStrategy& strategy, const RunControl& control) {
  lg()->info("Uploading {} batches (adaptive: concurrency={}, timeout={}s)", source.count(),
             strategy.concurrency(), strategy.timeout_ms() / 1000);

  UploadSummary summary;
  auto target = std::make_shared<http::BatchTarget>(http::BatchTarget{
      join_url(manager.config().base_url, "/batch-upload"), manager.config().token,
      http::get_session_id(http::SessionKind::IndexManager), manager.project_root()});
  auto uploader = http::BatchUploader::create(manager.client(), target);
  if (!uploader) {
    lg()->error("Cannot start uploads: {}", uploader.error().message());
    source.drain();
    for (size_t i = 0; i < source.count(); ++i) {
      lg()->error("Batch {} upload failed", i + 1);
      source.finished(i, failed_outcome(UploadOutcome::NetworkError, uploader.error().message()));
    }
    summary.failed_batches = source.count();
    return summary;
  }

  // Batches that end without a request (too large to send) wait here to be
  // handled like any other completion.
  std::deque<http::BatchUploader::Finished> unsent;
  size_t next = 0;   // batches started (or skipped as empty)
  size_t ended = 0;  // batches whose outcome is known
  size_t unreachable_streak = 0;
  bool reached = false;  // some attempt of some batch reached the service
  const std::function<bool()> stop = [&control] { return control.cancelled(); };
  // While batches are in flight, the wait for one of them also ends when
  // the source has new batches and there is room for them.
  const std::function<bool()> stop_or_news = [&] {
    return control.cancelled() ||
           (uploader->in_flight() + unsent.size() < strategy.concurrency() && source.has_news());
  };

  while (next < source.count() || uploader->in_flight() > 0 || !unsent.empty() ||
         source.growing()) {
    if (control.cancelled()) {
      uploader->cancel_all();
      summary.cancelled = true;
      lg()->info("Upload cancelled after {} of {} batches", ended, source.count());
      break;
    }
    source.refresh(false, stop);
    const size_t allowed = strategy.concurrency();
    while (next < source.count() && uploader->in_flight() + unsent.size() < allowed &&
           !control.cancelled()) {
      const size_t index = next++;
      Batch batch = source.take(index);
      const size_t total = source.count();
      if (batch.blobs.empty()) {  // its files vanished or changed meanwhile
        ++ended;
        source.finished(index, http::BatchOutcome{UploadOutcome::Success, {}, {}, 0, {}, false});
        continue;
      }
      lg()->info("Starting batch {}/{}...", index + 1, total);
      control.report(ended, total,
                     fmt::format("Uploading batch {} of {}", with_thousands(index + 1),
                                 with_thousands(total)));
      if (batch.bytes > kMaxBatchBytes) {
        unsent.push_back({index, failed_outcome(UploadOutcome::ClientError,
                                                "batch of " + std::to_string(batch.bytes) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(kMaxBatchBytes) + " bytes")});
      } else {
        uploader->start(index, batch_body(batch), strategy.timeout());
      }
    }

    std::optional<http::BatchUploader::Finished> done;
    if (!unsent.empty()) {
      done = std::move(unsent.front());
      unsent.pop_front();
    } else if (uploader->in_flight() > 0) {
      done = uploader->wait_one(stop_or_news);
      if (!done) {
        // Cancelled (handled at the top of the loop) or new batches to start.
        if (control.cancelled() || source.has_news()) continue;
        break;  // nothing in flight: cannot happen while the loop condition holds
      }
    } else {
      // Only empty batches were taken, or the batches to come are still
      // being prepared.
      if (next == source.count() && source.growing()) source.refresh(true, stop);
      continue;
    }

    const http::BatchOutcome& outcome = done->outcome;
    strategy.record_outcome(outcome.success(), outcome.latency, outcome.outcome);
    ++ended;
    if (outcome.success()) {
      summary.blob_names.insert(summary.blob_names.end(), outcome.blob_names.begin(),
                                outcome.blob_names.end());
    } else {
      lg()->error("Batch {} upload failed", done->tag + 1);
      lg()->debug("Batch {} ended with {} after {} attempts: {}", done->tag + 1,
                  to_string(outcome.outcome), outcome.attempts, outcome.error);
      ++summary.failed_batches;
    }
    if (outcome.attempts > 0) {
      if (outcome.outcome == UploadOutcome::NetworkError && outcome.never_connected) {
        ++unreachable_streak;
      } else {
        reached = true;
      }
    }
    source.finished(done->tag, outcome);
    control.report(
        ended, source.count(),
        fmt::format("Uploading batch {} of {}", with_thousands(std::min(next, source.count())),
                    with_thousands(source.count())));

    if (!reached && unreachable_streak >= kUnreachableAfterBatches) {
      // Every attempt so far failed to connect: the service is not there.
      // Retrying the rest would take minutes and change nothing.
      uploader->cancel_all();
      unsent.clear();
      source.drain();
      const size_t left = source.count() - ended;
      summary.failed_batches += left;
      summary.unreachable = outcome.error;
      lg()->error("Indexing service unreachable ({}): stopping the upload, {} batches not sent",
                  outcome.error, left);
      break;
    }
  }
  return summary;
}

UploadSummary upload_blobs_adaptive(const IndexManager& manager, std::vector<Blob> blobs,
                                    strategy::AdaptiveStrategy& strategy,
                                    const RunControl& control) {
  MemorySource source(build_batches(std::move(blobs), strategy.batch_size()));
  return upload_batches(manager, source, strategy, control);
}

namespace {

std::string absolute_path(const std::string& root, const std::string& rel) {
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// A project file with blobs to send.
struct UploadFile {
  std::string rel;
  FileEntry entry;
  std::vector<uint32_t> needed;  // blob positions to send (the others are known to the service)
  std::vector<uint32_t> needed_bytes;  // path + content bytes of each
  size_t waiting = 0;                  // of the current generation's blobs, those not yet accepted
  uint32_t generation = 0;             // raised when the file changed during the run
  bool failed = false;                 // a batch holding one of its blobs failed
  bool gone = false;                   // vanished, or no longer indexable
  bool done = false;                   // every blob accepted
  // The blobs as processing read them (all of the file's, by position),
  // when held: then `content_bytes` of them, and `checked` once the file's
  // time and size were compared with the entry's at its first batch.
  std::optional<std::vector<Blob>> content = std::nullopt;
  size_t content_bytes = 0;
  bool checked = false;
};

// Which blob positions of `names` to send: the first of each name that the
// `known` test does not accept.
template <typename Known>
std::vector<uint32_t> positions_to_send(const std::vector<std::string>& names, const Known& known) {
  std::vector<uint32_t> out;
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(names[i]).second) continue;
    if (known(names[i])) continue;
    out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// The batches of an upload of project files, planned from the blob sizes
// found while processing. A file's blobs come either with it (held since
// processing read the file: checked against the file's time and size when
// its first batch starts) or are read again when its batch starts (checked
// against its content hash). Files may be added while the upload runs; the
// batches then form as they fill, by the same rule as batch_ends over all
// blobs in order. Held content is let go as a file's last blob goes into a
// batch; a file read again is kept between two batches when it spans them.
class FileSource : public BatchSource {
 public:
  struct Hooks {
    // A file's blobs were all accepted.
    std::function<void(const UploadFile&)> done;
    // After every finished batch (checkpoints).
    std::function<void()> after_batch;
    // Whether the service already holds a blob of this file by this name.
    std::function<bool(const std::string& rel, const std::string& name)> known;
  };

  // With `complete` false, more files come through add() and close() ends
  // the list.
  FileSource(const IndexManager& manager, std::vector<UploadFile> files, size_t batch_size,
             Hooks hooks, bool complete = true)
      : manager_(manager), batch_size_(batch_size == 0 ? 1 : batch_size), hooks_(std::move(hooks)) {
    for (UploadFile& f : files) add(std::move(f));
    if (complete) close();
  }

  // Appends a file; its `needed_bytes` give the size of each blob to send
  // and `content`, when present, the blobs themselves.
  void add(UploadFile file) {
    const auto f = static_cast<uint32_t>(files_.size());
    file.waiting = file.needed.size();
    if (file.content && !keep_content_) file.content.reset();
    if (file.content) held_ += file.content_bytes;
    for (size_t k = 0; k < file.needed.size(); ++k) {
      const size_t size = file.needed_bytes[k];
      if (open_count_ > 0 && (open_bytes_ + size > kMaxBatchBytes || open_count_ >= batch_size_)) {
        slots_.push_back(Slot{open_begin_, planned_.size(), std::nullopt});
        open_begin_ = planned_.size();
        open_count_ = 0;
        open_bytes_ = 0;
      }
      planned_.push_back({f, file.needed[k]});
      ++open_count_;
      open_bytes_ += size;
    }
    file.needed_bytes = {};
    files_.push_back(std::move(file));
  }
  // No file comes after: the last batch is complete.
  void close() {
    if (open_count_ > 0) slots_.push_back(Slot{open_begin_, planned_.size(), std::nullopt});
    open_begin_ = planned_.size();
    open_count_ = 0;
    open_bytes_ = 0;
  }
  // From now on no content is held: what is held is let go (those files are
  // read again if their batches start), and files added later come without.
  void stop_holding() {
    keep_content_ = false;
    for (UploadFile& f : files_) f.content.reset();
    held_ = 0;
  }
  // Bytes of content held for batches not yet started.
  size_t held_bytes() const { return held_; }

  size_t count() const override { return slots_.size(); }

  Batch take(size_t index) override {
    if (Slot& slot = slots_[index]; slot.late) {
      records_[index] = {Record{slot.late->file, files_[slot.late->file].generation,
                                slot.late->batch.blobs.size()}};
      Batch batch = std::move(slot.late->batch);
      slot.late.reset();
      batch.index = index;
      return batch;
    }
    // A file found changed below adds slots: the bounds are copied first.
    const size_t begin = slots_[index].begin, end = slots_[index].end;
    Batch batch;
    batch.index = index;
    std::vector<Record>& records = records_[index];
    for (size_t k = begin; k < end; ++k) {
      const Planned p = planned_[k];
      UploadFile& file = files_[p.file];
      if (!file.gone && file.generation == 0) {
        if (std::vector<Blob>* blobs = content_of(p.file)) {
          Blob& blob = (*blobs)[p.blob];
          batch.bytes += blob.path.size() + blob.content.size();
          batch.blobs.push_back(std::move(blob));
          if (!records.empty() && records.back().file == p.file) {
            ++records.back().blobs;
          } else {
            records.push_back({p.file, 0, 1});
          }
        }
      }
      // A file's blobs are added together, so one that is not followed by
      // another of its file is its last.
      if (k + 1 == planned_.size() || planned_[k + 1].file != p.file) let_go(p.file);
    }
    return batch;
  }

  void finished(size_t index, const http::BatchOutcome& outcome) override {
    auto it = records_.find(index);
    if (it != records_.end()) {
      for (const Record& r : it->second) {
        UploadFile& file = files_[r.file];
        if (file.gone || file.generation != r.generation || file.done) continue;
        if (!outcome.success()) {
          file.failed = true;
          continue;
        }
        file.waiting -= std::min(file.waiting, r.blobs);
        if (file.waiting == 0 && !file.failed) {
          file.done = true;
          if (hooks_.done) hooks_.done(file);
        }
      }
      records_.erase(it);
    }
    if (hooks_.after_batch) hooks_.after_batch();
  }

  std::vector<UploadFile> release_files() { return std::move(files_); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Planned {
    uint32_t file;
    uint32_t blob;  // position in the file's blobs
  };
  struct Record {
    uint32_t file;
    uint32_t generation;
    size_t blobs;
  };
  struct Late {
    uint32_t file;
    Batch batch;
  };
  // A batch: planned_[begin, end), or the blobs of a file that changed.
  struct Slot {
    size_t begin = 0, end = 0;
    std::optional<Late> late;
  };

  void drop_cache() {
    cached_file_ = kNone;
    cache_ = {};
  }

  // The content of file `f` is not needed any more.
  void let_go(uint32_t f) {
    UploadFile& file = files_[f];
    if (file.content) {
      held_ -= std::min(held_, file.content_bytes);
      file.content.reset();
    }
    if (cached_file_ == f) drop_cache();
  }

  // The blobs of file `f` as held or read now, or nullptr when the file no
  // longer gives the names computed before (it is then handled as changed).
  std::vector<Blob>* content_of(uint32_t f) {
    UploadFile& file = files_[f];
    if (file.content) {
      if (file.checked) return &*file.content;
      file.checked = true;
      const std::string path = absolute_path(manager_.project_root(), file.rel);
      if (still_as_read(path, file.entry)) return &*file.content;
      let_go(f);
      changed(f, path);
      return nullptr;
    }
    if (cached_file_ == f) return &cache_;
    drop_cache();
    const std::string path = absolute_path(manager_.project_root(), file.rel);
    auto blobs = read_file_blobs_as(path, file.rel, file.entry, manager_.max_lines_per_blob(),
                                    manager_.config().max_file_bytes);
    if (blobs) {
      cache_ = std::move(*blobs);
      cached_file_ = f;
      return &cache_;
    }
    changed(f, path);
    return nullptr;
  }

  // Whether the file still has the time and size it had when it was read
  // for `entry` (a whole-second time marked for a recheck counts as its
  // second).
  static bool still_as_read(const std::string& path, const FileEntry& entry) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return false;
    const auto nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    return static_cast<uint64_t>(st.st_size) == entry.size &&
           static_cast<uint64_t>(st.st_mtim.tv_sec) == entry.mtime_secs &&
           (nanos == entry.mtime_nanos || (nanos == 0 && entry.mtime_nanos == kRecheckNanos));
  }

  // File `f` changed since it was processed: process it again and send its
  // new blobs in batches of their own, after those planned so far.
  void changed(uint32_t f, const std::string& path) {
    UploadFile& file = files_[f];
    ++file.generation;
    lg()->debug("{} changed during the run; processing it again", file.rel);
    auto again = process_file_standalone(path, manager_.project_root(), FileMap{},
                                         manager_.max_lines_per_blob());
    if (!again || !again->new_blobs) {
      file.gone = true;
      return;
    }
    file.entry = std::move(again->entry);
    const std::string& rel = file.rel;
    std::vector<uint32_t> send = positions_to_send(
        file.entry.blob_names,
        [&](const std::string& name) { return hooks_.known && hooks_.known(rel, name); });
    file.waiting = send.size();
    if (send.empty()) {
      file.done = true;
      if (hooks_.done) hooks_.done(file);
      return;
    }
    std::vector<Blob> blobs;
    for (uint32_t i : send) blobs.push_back(std::move((*again->new_blobs)[i]));
    for (Batch& b : build_batches(std::move(blobs), batch_size_))
      slots_.push_back(Slot{0, 0, Late{f, std::move(b)}});
  }

  const IndexManager& manager_;
  std::vector<UploadFile> files_;
  size_t batch_size_;
  Hooks hooks_;
  std::vector<Planned> planned_;
  std::vector<Slot> slots_;
  // The batch being filled by add(): planned_[open_begin_, end).
  size_t open_begin_ = 0, open_count_ = 0, open_bytes_ = 0;
  bool keep_content_ = true;
  size_t held_ = 0;
  std::map<size_t, std::vector<Record>> records_;  // batches taken and not yet finished
  uint32_t cached_file_ = kNone;
  std::vector<Blob> cache_;
};

// The file entry of every processed result, each with the positions of the
// blobs the service does not hold yet.
UploadFile upload_file(ProcessedFile& r, std::vector<uint32_t> send) {
  UploadFile f;
  f.rel = std::move(r.path);
  f.entry = std::move(r.entry);
  for (uint32_t i : send)
    f.needed_bytes.push_back(i < r.new_blob_bytes.size() ? r.new_blob_bytes[i] : 0);
  f.needed = std::move(send);
  return f;
}

// The same for a result processed with its content kept: the blobs to send
// stay with the file, the others are let go.
UploadFile upload_file_held(ProcessedFile& r, std::vector<uint32_t> send) {
  UploadFile f;
  f.rel = std::move(r.path);
  f.entry = std::move(r.entry);
  std::vector<Blob>& blobs = *r.new_blobs;
  size_t k = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (k < send.size() && send[k] == i) {
      const size_t bytes = blobs[i].path.size() + blobs[i].content.size();
      f.needed_bytes.push_back(static_cast<uint32_t>(bytes));
      f.content_bytes += bytes;
      ++k;
    } else {
      blobs[i] = Blob{};
    }
  }
  f.content = std::move(blobs);
  f.needed = std::move(send);
  return f;
}

// The processing side of a first index: runs on its own thread, processing
// the files in chunks of consecutive ones (in walk order, on the worker
// pool) and handing each chunk's results over as they are ready. Once the
// upload has started it waits while the results not yet uploaded hold more
// than kPipelineAheadBytes of content and the upload has batches to start
// (content in a batch still being filled waits for the next chunk).
class ProcessingFeed {
 public:
  struct Chunk {
    std::vector<ProcessedFile> files;
    size_t bytes = 0;
  };

  ProcessingFeed(const IndexManager& manager, std::vector<std::string> files,
                 const RunControl& control, SkipReport* skipped)
      : manager_(manager), files_(std::move(files)), control_(control), skipped_(skipped) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Stops at the next chunk and waits for the thread.
  ~ProcessingFeed() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The chunks ready now; with `wait`, first waits until one is ready, the
  // feed is done or `stop` said true.
  std::vector<Chunk> take(bool wait, const std::function<bool()>& stop = {}) {
    std::unique_lock lock(mu_);
    while (wait && ready_.empty() && !done_ && !(stop && stop()))
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    std::vector<Chunk> out;
    while (!ready_.empty()) {
      ready_bytes_ -= ready_.front().bytes;
      out.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    news_.store(done_, std::memory_order_relaxed);
    seen_done_ = done_;
    cv_.notify_all();
    return out;
  }
  // Every chunk was taken and no more come (see error()).
  bool done() const {
    std::lock_guard lock(mu_);
    return seen_done_;
  }
  bool has_news() const { return news_.load(std::memory_order_relaxed); }
  // Why processing stopped early (the worker pool failed), once done().
  const std::optional<std::string>& error() const { return error_; }

  // The upload has started: processing no longer reports progress and
  // keeps within kPipelineAheadBytes of it, `held` being the content taken
  // and not yet uploaded.
  void upload_started() { uploading_.store(true, std::memory_order_relaxed); }
  // `waiting`: batches made and not yet started.
  void set_held(size_t held, size_t waiting) {
    {
      // Under the lock: processing must not miss the change between its
      // check and its wait.
      std::lock_guard lock(mu_);
      held_ = held;
      waiting_ = waiting;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    try {
      produce();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      error_ = e.what();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
      news_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
  }

  void produce() {
    const size_t total = files_.size();
    RunControl chunk_control;
    chunk_control.cancel = control_.cancel;
    size_t offset = 0;
    if (control_.progress) {
      chunk_control.progress = [this, &offset, total](const ProgressUpdate& u) {
        if (uploading_.load(std::memory_order_relaxed)) return;
        const uint64_t n = offset + u.done;
        control_.report(
            n, total,
            fmt::format("Processing {} of {} files", with_thousands(n), with_thousands(total)));
      };
    }
    FileMap none;
    const size_t chunk_files = pipeline_chunk_files.load();
    const size_t ahead_bytes = pipeline_ahead_bytes.load();
    auto too_far_ahead = [&] {  // under mu_
      return uploading_.load(std::memory_order_relaxed) && (!ready_.empty() || waiting_ > 0) &&
             ready_bytes_ + held_ > ahead_bytes;
    };
    for (; offset < total; offset += chunk_files) {
      {
        std::unique_lock lock(mu_);
        while (!stop_ && !control_.cancelled() && too_far_ahead())
          cv_.wait_for(lock, std::chrono::milliseconds(50));
        if (stop_) return;
      }
      if (control_.cancelled()) return;
      const size_t end = std::min(total, offset + chunk_files);
      const std::vector<std::string> paths(std::make_move_iterator(files_.begin() + offset),
                                           std::make_move_iterator(files_.begin() + end));
      auto groups = manager_.process_files_grouped(paths, none, IndexManager::ContentMode::Keep,
                                                   chunk_control, skipped_);
      if (!groups) {
        std::lock_guard lock(mu_);
        error_ = groups.error().message();
        return;
      }
      if (control_.cancelled()) return;  // the chunk may be incomplete
      Chunk chunk;
      for (auto& group : *groups) {
        for (ProcessedFile& r : group) {
          if (r.new_blobs)
            for (const Blob& b : *r.new_blobs) chunk.bytes += b.path.size() + b.content.size();
          chunk.files.push_back(std::move(r));
        }
      }
      {
        std::lock_guard lock(mu_);
        ready_bytes_ += chunk.bytes;
        ready_.push_back(std::move(chunk));
        news_.store(true, std::memory_order_relaxed);
      }
      cv_.notify_all();
    }
  }

  const IndexManager& manager_;
  std::vector<std::string> files_;
  const RunControl& control_;
  SkipReport* skipped_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> ready_;
  size_t ready_bytes_ = 0;
  bool done_ = false;       // the thread has finished
  bool seen_done_ = false;  // and take() has given everything out
  bool stop_ = false;
  std::optional<std::string> error_;
  std::atomic<bool> news_{false};
  std::atomic<bool> uploading_{false};
  size_t held_ = 0;  // set_held's figures
  size_t waiting_ = 0;
};

// The upload's side of the pipeline: batches of the files processed so far,
// growing as chunks come in. `plan` turns each processed file into the file
// to upload, or nullopt when the service holds all its blobs; `complete` is
// called once, on this thread, when the last chunk is in.
class PipelineSource : public BatchSource {
 public:
  using Plan = std::function<std::optional<UploadFile>(ProcessedFile&)>;

  PipelineSource(FileSource& files, ProcessingFeed& feed, Plan plan, std::function<void()> complete)
      : files_(files), feed_(feed), plan_(std::move(plan)), complete_(std::move(complete)) {}

  size_t count() const override { return files_.count(); }
  Batch take(size_t index) override {
    Batch batch = files_.take(index);
    taken_ = std::max(taken_, index + 1);
    tell_feed();
    return batch;
  }
  void finished(size_t index, const http::BatchOutcome& outcome) override {
    files_.finished(index, outcome);
  }
  bool growing() const override { return !closed_; }
  bool has_news() const override { return !closed_ && feed_.has_news(); }
  void refresh(bool wait, const std::function<bool()>& stop) override {
    if (closed_) return;
    for (ProcessingFeed::Chunk& chunk : feed_.take(wait, stop)) add(chunk);
    tell_feed();
    if (feed_.done()) {
      closed_ = true;
      files_.close();
      if (complete_) complete_();
    }
  }
  void drain() override {
    files_.stop_holding();
    tell_feed();
    while (!closed_) refresh(true, {});
  }

 private:
  void tell_feed() {
    feed_.set_held(files_.held_bytes(), files_.count() - std::min(taken_, files_.count()));
  }

  void add(ProcessingFeed::Chunk& chunk) {
    for (ProcessedFile& r : chunk.files)
      if (auto f = plan_(r)) files_.add(std::move(*f));
    chunk = {};
  }

  FileSource& files_;
  ProcessingFeed& feed_;
  Plan plan_;
  std::function<void()> complete_;
  bool closed_ = false;
  size_t taken_ = 0;  // batches started (or skipped), from the first
};

// Names of the stored entries the run replaced (`stored`: those of changed
// and vanished files) that the new index no longer lists join the sent
// names.
template <typename SentOf>
void remember_replaced_names(const FileMap& stored, const FileMap& next, SentOf& sent_of,
                             const std::string& path) {
  const uint32_t today = SentNames::today();
  size_t added = 0;
  for (const auto& [rel, entry] : stored) {
    if (entry.blob_names.empty()) continue;
    auto it = next.find(rel);
    for (const std::string& name : entry.blob_names) {
      if (it != next.end() && std::find(it->second.blob_names.begin(), it->second.blob_names.end(),
                                        name) != it->second.blob_names.end())
        continue;
      sent_of().add(name, today);
      ++added;
    }
  }
  if (added == 0) return;
  auto saved = sent_of().save(path, today);
  if (!saved) lg()->warn("Failed to save the names of replaced blobs: {}", saved.error().message());
}

// The end of an index run: saves the next index (unless `unchanged`: the
// file on disk holds it), calls `after_save`, logs and gives the result.
IndexResult finish_run(const IndexManager& manager, IndexData& next,
                       std::vector<UploadFile>& pending, const UploadSummary& upload, size_t cached,
                       bool unchanged, const std::function<void()>& after_save) {
  auto logger = lg();
  const size_t uploaded = upload.blob_names.size();
  const size_t failed = upload.failed_batches;
  const size_t total_blobs = cached + uploaded;
  auto saved = unchanged ? Result<void>{} : manager.save_index(next);
  if (!saved) logger->error("Failed to save index: {}", saved.error().message());
  if (unchanged) logger->debug("Index unchanged; the file is not written again");
  if (after_save) after_save();
  logger->info("Indexing complete: {} files, {} total blobs", next.files.size(), total_blobs);

  IndexResult result;
  IndexStats stats{total_blobs, cached, uploaded, std::nullopt};
  if (failed > 0) stats.failed_batches = failed;
  result.stats = stats;
  // What a search lists: the saved files and those whose upload did not
  // complete (the service may hold part of them).
  result.files = std::move(next.files);
  for (UploadFile& f : pending)
    if (!f.done && !f.gone) result.files.insert_or_assign(std::move(f.rel), std::move(f.entry));

  if (upload.cancelled) {
    result.status = IndexStatus::Error;
    result.message = "Indexing cancelled";
    result.cancelled = true;
    return result;
  }
  if (!saved) {
    result.status = IndexStatus::Error;
    result.message = fmt::format("Failed to save index (indexed {} blobs, {} failed batches)",
                                 total_blobs, failed);
    return result;
  }
  if (failed > 0) {
    result.status = IndexStatus::Partial;
    result.message = fmt::format("Indexed {} blobs with {} failed batches (cached: {}, new: {})",
                                 total_blobs, failed, cached, uploaded);
    if (upload.unreachable)
      result.message += "; indexing service unreachable: " + *upload.unreachable;
    return result;
  }
  result.status = IndexStatus::Success;
  result.message =
      fmt::format("Indexed {} blobs (cached: {}, new: {})", total_blobs, cached, uploaded);
  return result;
}

std::string sent_names_path(const IndexManager& manager) {
  return manager.index_path().substr(0, manager.index_path().rfind('/') + 1) + "sent.bin";
}

// Saves the index every kCheckpointInterval while files finish uploading;
// after a failed save it stops trying.
class Checkpoints {
 public:
  Checkpoints(const IndexManager& manager, const IndexData& next)
      : manager_(manager), next_(next), last_save_(Clock::now()) {}
  void file_done() { ++unsaved_; }
  void after_batch() {
    const std::chrono::milliseconds interval(checkpoint_interval_ms.load());
    if (unsaved_ == 0 || failed_ || Clock::now() - last_save_ < interval) return;
    auto saved = manager_.save_index(next_);
    if (!saved) {
      lg()->warn("Failed to save a checkpoint of the index: {}", saved.error().message());
      failed_ = true;
      return;
    }
    lg()->debug("Checkpoint: index saved with {} files", next_.files.size());
    unsaved_ = 0;
    last_save_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  const IndexManager& manager_;
  const IndexData& next_;
  Clock::time_point last_save_;
  size_t unsaved_ = 0;  // files finished since the last save
  bool failed_ = false;
};

// A run with no stored entry to carry over (the first index, or one after
// the settings changed): processing and upload as one pipeline. Chunks of
// files are processed on another thread while the batches of those before
// them go out, each batch made from the content processing read, so that
// every file is read once and the service gets work from the first seconds.
// The upload starts once the strategy is settled: kStrategySettledAt blobs
// found, or every file processed (a smaller run is planned whole first).
IndexResult index_in_one_pass(const IndexManager& manager, const RunControl& control,
                              FileScan& scan, std::vector<std::string> files) {
  auto logger = lg();
  const Config& cfg = manager.config();
  const std::string sent_path = sent_names_path(manager);
  std::optional<SentNames> sent;
  auto sent_names = [&]() -> SentNames& {
    if (!sent) sent = SentNames::load(sent_path);
    return *sent;
  };
  IndexData next;
  next.version = kIndexVersion;
  next.config_hash = manager.config_hash();
  size_t processed = 0, cached = 0, to_send = 0;
  auto plan = [&](ProcessedFile& r) -> std::optional<UploadFile> {
    ++processed;
    std::vector<uint32_t> send;
    if (r.new_blobs) {
      send = positions_to_send(
          r.entry.blob_names, [&](const std::string& name) { return sent_names().contains(name); });
    }
    cached += r.entry.blob_names.size() - send.size();
    if (send.empty()) {
      next.files.insert_or_assign(std::move(r.path), std::move(r.entry));
      return std::nullopt;
    }
    to_send += send.size();
    return upload_file_held(r, std::move(send));
  };

  ProcessingFeed feed(manager, std::move(files), control, &scan.skipped);
  feed.start();
  const std::function<bool()> stop = [&control] { return control.cancelled(); };

  // Until the strategy is settled the files wait here; beyond the content
  // processing may hold ahead they are read again when uploaded.
  std::vector<UploadFile> early;
  size_t early_held = 0;
  bool all_in = false;
  while (!control.cancelled()) {
    for (ProcessingFeed::Chunk& chunk : feed.take(true, stop)) {
      for (ProcessedFile& r : chunk.files) {
        auto f = plan(r);
        if (!f) continue;
        early_held += f->content_bytes;
        early.push_back(std::move(*f));
      }
    }
    if (early_held > pipeline_ahead_bytes.load()) {
      for (UploadFile& f : early) f.content.reset();
      early_held = 0;
    }
    if (feed.done()) {
      all_in = true;
      break;
    }
    if (to_send >= kStrategySettledAt) break;
  }
  if (control.cancelled()) return cancelled_result();
  // From here on processing keeps within its limit of the upload.
  if (!all_in) feed.upload_started();
  if (all_in && feed.error()) {
    logger->error("Parallel processing failed: {}", *feed.error());
    processed = 0;
  }
  if (all_in) {
    scan.skipped.log(cfg.max_file_bytes);
    if (processed == 0) {
      logger->warn("No files were successfully processed");
      const std::string skipped = scan.skipped.summary(cfg.max_file_bytes);
      return error_result(skipped.empty() ? "No files could be processed"
                                          : "No files could be processed: skipped " + skipped);
    }
    logger->info("Incremental indexing: {} cached blobs, {} new blobs", cached, to_send);
  }

  UploadSummary upload;
  std::vector<UploadFile> pending;
  std::optional<std::string> failure;
  if (all_in && to_send == 0) {
    logger->info("No new files to upload, using cached index");
  } else {
    strategy::AdaptiveStrategy strategy(to_send, cfg.upload_timeout, cfg.upload_concurrency,
                                        !cfg.no_adaptive);
    auto announce = [&, adaptive = strategy.adaptive(), concurrency = strategy.concurrency(),
                     timeout_secs = strategy.timeout_ms() / 1000] {
      logger->info("Uploading {} new chunks (adaptive: {}, initial concurrency: {}, timeout: {}s)",
                   to_send, adaptive, concurrency, timeout_secs);
    };
    if (all_in) announce();

    Checkpoints checkpoints(manager, next);
    FileSource::Hooks hooks;
    hooks.done = [&](const UploadFile& f) {
      next.files.insert_or_assign(f.rel, f.entry);
      checkpoints.file_done();
    };
    hooks.after_batch = [&] { checkpoints.after_batch(); };
    hooks.known = [&](const std::string&, const std::string& name) {
      return sent_names().contains(name);
    };
    FileSource source(manager, std::move(early), strategy.batch_size(), std::move(hooks), all_in);
    early = {};
    if (all_in) {
      upload = upload_batches(manager, source, strategy, control);
    } else {
      // The rest of the files are processed while the upload runs; the
      // figures of the whole run are logged once the last chunk is in.
      PipelineSource pipeline(source, feed, plan, [&] {
        if (feed.error()) {
          logger->error("Parallel processing failed: {}", *feed.error());
          failure = *feed.error();
        }
        if (control.cancelled()) return;
        scan.skipped.log(cfg.max_file_bytes);
        logger->info("Incremental indexing: {} cached blobs, {} new blobs", cached, to_send);
        announce();
      });
      upload = upload_batches(manager, pipeline, strategy, control);
    }
    pending = source.release_files();
  }

  IndexResult result = finish_run(manager, next, pending, upload, cached, false, {});
  if (failure && !result.cancelled) {
    // The files not processed are not in the index; the next run does them.
    result.status = IndexStatus::Error;
    result.message = "Parallel processing failed: " + *failure;
  }
  return result;
}

}  // namespace

std::vector<std::string> reupload_files(const IndexManager& manager,
                                        const std::vector<std::string>& paths,
                                        const std::vector<std::string>& present,
                                        const RunControl& control) {
  std::vector<std::string> absolute;
  for (const std::string& rel : paths)
    absolute.push_back(absolute_path(manager.project_root(), rel));
  FileMap none;
  auto processed =
      manager.process_files(absolute, none, IndexManager::ContentMode::Release, control);
  std::vector<std::string> not_done;
  if (!processed) return paths;
  auto has = [&present](const std::string& name) {
    return std::binary_search(present.begin(), present.end(), name);
  };
  std::vector<UploadFile> files;
  size_t blobs = 0;
  std::unordered_set<std::string> seen;
  for (ProcessedFile& r : *processed) {
    if (!r.new_blobs) continue;
    seen.insert(r.path);
    std::vector<uint32_t> send = positions_to_send(r.entry.blob_names, has);
    if (send.empty()) continue;
    blobs += send.size();
    files.push_back(upload_file(r, std::move(send)));
  }
  for (const std::string& rel : paths)
    if (!seen.contains(rel)) not_done.push_back(rel);  // gone or unreadable
  if (files.empty()) return not_done;

  const Config& cfg = manager.config();
  strategy::AdaptiveStrategy strategy(blobs, cfg.upload_timeout, cfg.upload_concurrency,
                                      !cfg.no_adaptive);
  FileSource::Hooks hooks;
  hooks.known = [&has](const std::string&, const std::string& name) { return has(name); };
  FileSource source(manager, std::move(files), strategy.batch_size(), std::move(hooks));
  upload_batches(manager, source, strategy, control);
  for (const UploadFile& f : source.release_files())
    if (!f.done) not_done.push_back(f.rel);
  return not_done;
}

IndexResult index_project(const IndexManager& manager, const RunControl& control, bool list_files) {
  auto logger = lg();
  logger->info("Starting project indexing: {}", manager.project_root());
  logger->info("Scanning files...");
  control.report(0, std::nullopt, "Scanning files");

  // The stored index is read and summarised while the tree is walked.
  struct Stored {
    StoredIndexFile file;
    std::optional<IndexSummary> summary = std::nullopt;
  };
  // (Held by pointer: the summary's paths are views into the bytes read.)
  std::future<std::unique_ptr<Stored>> stored_index = std::async(std::launch::async, [&manager] {
    auto stored = std::make_unique<Stored>(StoredIndexFile::read(manager.index_path()));
    if (auto summary = summarize_index(stored->file.bytes(), manager.config_hash()))
      stored->summary = std::move(*summary);
    return stored;
  });
  auto scan = manager.scan_files();
  if (!scan) {
    logger->error("File scanning failed: {}", scan.error().message());
    return error_result(scan.error().message());
  }
  if (control.cancelled()) return cancelled_result();
  std::vector<std::string> files = std::move(scan->files);
  if (files.empty()) {
    logger->warn("No indexable text files found");
    scan->skipped.log(manager.config().max_file_bytes);
    return error_result("No text files found in project: " + scan->empty_cause);
  }
  logger->info("Found {} files to process", files.size());

  // The stored map becomes the next index in place: unchanged files keep
  // their entries where they are (with new times where those moved), and
  // only files read with other names are returned, their old entries with
  // those of vanished files moved to `replaced`: what the service holds of
  // the files that changed.
  //
  // First every file's time and size against the summary of the stored
  // index: when they all hold, and no stored file is gone, nothing is read
  // or decoded beyond what the caller lists.
  const std::unique_ptr<Stored> stored_from = stored_index.get();
  Stored& stored_file = *stored_from;
  std::optional<TimeCheck> times;
  if (stored_file.summary && !stored_file.summary->entries.empty()) {
    try {
      auto checked =
          manager.check_times(files, *stored_file.summary, manager.file_checks(), control);
      if (checked) times = std::move(*checked);
    } catch (const std::exception& e) {
      logger->debug("Checking times first failed: {}", e.what());
    }
    if (control.cancelled()) return cancelled_result();
  }
  if (times && times->unchanged && !list_files) {
    files = {};
    scan->skipped.merge(std::move(times->skipped));
    scan->skipped.log(manager.config().max_file_bytes);
    const size_t cached = stored_file.summary->blobs;
    logger->info("Incremental indexing: {} cached blobs, {} new blobs", cached, 0);
    logger->info("No new files to upload, using cached index");
    logger->debug("Index unchanged; the file is not written again");
    logger->info("Indexing complete: {} files, {} total blobs", stored_file.summary->entries.size(),
                 cached);
    IndexResult result;
    result.stats = IndexStats{cached, cached, 0, std::nullopt};
    result.message = fmt::format("Indexed {} blobs (cached: {}, new: {})", cached, cached, 0);
    return result;
  }

  IndexData stored = load_index(stored_file.file, manager.config_hash());
  if (stored.files.empty()) {
    times.reset();
    stored_file = {};
    return index_in_one_pass(manager, control, *scan, std::move(files));
  }
  CarriedOver carried;
  bool processed_ok = false;
  if (times && times->unchanged) {
    // Every entry holds as stored: the index on disk is the next one.
    carried.reused_blobs = stored_file.summary->blobs;
    scan->skipped.merge(std::move(times->skipped));
    processed_ok = true;
  } else {
    try {
      auto processed = manager.carry_over(files, stored.files, IndexManager::ContentMode::Release,
                                          control, &scan->skipped, times ? &*times : nullptr);
      if (processed) {
        carried = std::move(*processed);
        processed_ok = true;
      } else {
        logger->error("Parallel processing failed: {}", processed.error().message());
      }
    } catch (const std::exception& e) {
      logger->error("Parallel processing failed: {}", e.what());
    }
  }
  times.reset();
  stored_file = {};
  files = {};
  if (control.cancelled()) return cancelled_result();
  scan->skipped.log(manager.config().max_file_bytes);
  if (!processed_ok ||
      (stored.files.empty() && std::all_of(carried.changed.begin(), carried.changed.end(),
                                           [](const auto& g) { return g.empty(); }))) {
    logger->warn("No files were successfully processed");
    const std::string skipped = scan->skipped.summary(manager.config().max_file_bytes);
    return error_result(skipped.empty() ? "No files could be processed"
                                        : "No files could be processed: skipped " + skipped);
  }

  // Plan: unchanged files are in the next index already; changed files send
  // the blobs whose names the service does not hold yet.
  IndexData next;
  next.version = kIndexVersion;
  next.config_hash = manager.config_hash();
  next.files = std::move(stored.files);
  FileMap& replaced = carried.replaced;
  std::vector<UploadFile> pending;
  size_t cached = carried.reused_blobs, to_send = 0;
  // Names sent before that the index no longer lists; read only when a
  // file changed.
  const std::string sent_path = sent_names_path(manager);
  std::optional<SentNames> sent;
  auto sent_names = [&]() -> SentNames& {
    if (!sent) sent = SentNames::load(sent_path);
    return *sent;
  };
  for (ProcessedFile& r : carried.changed | std::views::join) {
    std::unordered_set<std::string_view> before;
    if (auto it = replaced.find(r.path); it != replaced.end())
      before.insert(it->second.blob_names.begin(), it->second.blob_names.end());
    std::vector<uint32_t> send =
        positions_to_send(r.entry.blob_names, [&](const std::string& name) {
          return before.contains(name) || sent_names().contains(name);
        });
    cached += r.entry.blob_names.size() - send.size();
    if (send.empty()) {
      next.files.insert_or_assign(std::move(r.path), std::move(r.entry));
      continue;
    }
    to_send += send.size();
    pending.push_back(upload_file(r, std::move(send)));
  }
  carried.changed = {};
  logger->info("Incremental indexing: {} cached blobs, {} new blobs", cached, to_send);

  UploadSummary upload;
  if (to_send == 0) {
    logger->info("No new files to upload, using cached index");
  } else {
    const Config& cfg = manager.config();
    strategy::AdaptiveStrategy strategy(to_send, cfg.upload_timeout, cfg.upload_concurrency,
                                        !cfg.no_adaptive);
    logger->info("Uploading {} new chunks (adaptive: {}, initial concurrency: {}, timeout: {}s)",
                 to_send, strategy.adaptive(), strategy.concurrency(),
                 strategy.timeout_ms() / 1000);

    Checkpoints checkpoints(manager, next);
    FileSource::Hooks hooks;
    hooks.done = [&](const UploadFile& f) {
      next.files.insert_or_assign(f.rel, f.entry);
      checkpoints.file_done();
    };
    hooks.after_batch = [&] { checkpoints.after_batch(); };
    hooks.known = [&](const std::string& rel, const std::string& name) {
      if (sent_names().contains(name)) return true;
      auto it = replaced.find(rel);
      if (it == replaced.end()) return false;
      const auto& names = it->second.blob_names;
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    FileSource source(manager, std::move(pending), strategy.batch_size(), std::move(hooks));
    upload = upload_batches(manager, source, strategy, control);
    pending = source.release_files();
  }

  // Nothing changed: the file on disk already holds this index.
  return finish_run(manager, next, pending, upload, cached, carried.stored_as_is,
                    [&] { remember_replaced_names(replaced, next.files, sent_names, sent_path); });
}

}  // namespace korvo::index
