// IndexManager: one project's index for one tool call or index run. Built by
// create(), read-only afterwards; owns the normalised project root, the index
// path, the config hash, the compiled exclusion patterns, the shared settings
// and the indexing HTTP client. Its const members may be called from any
// thread; process_files fans out over a worker pool itself.
//
// Also the per-file decision (reuse a stored entry, or read and split the
// file) and the merge of per-file results into the next index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_control.h"
#include "config/config.h"
#include "http/client.h"
#include "index/blob.h"
#include "index/discovery.h"
#include "index/index_file.h"
#include "index/upload.h"

namespace korvo::index {

// What process_file_standalone decided for one file.
struct ProcessedFile {
  std::string path;  // relative path
  FileEntry entry;   // the entry to store
  // nullopt: unchanged, its blobs are known to the service; otherwise the
  // blobs to upload (their names are entry.blob_names, in order).
  std::optional<std::vector<Blob>> new_blobs;
  // When the content was released after naming (process_files with
  // ContentMode::Release): the path + content bytes of each new blob, in
  // order; the blobs in new_blobs then keep their paths only.
  std::vector<uint32_t> new_blob_bytes = {};
  // The entry is the stored one, unchanged (reused on time and size, or
  // kept because the file could not be examined).
  bool same_as_stored = false;
};

// Results in runs of consecutive files; see IndexManager::process_files_grouped.
using ProcessedGroups = std::vector<std::vector<ProcessedFile>>;

// What IndexManager::carry_over leaves beside the stored map it updated.
struct CarriedOver {
  // Files read whose names are not their stored ones (or that had none),
  // with their new blobs: runs of consecutive files in walk order.
  ProcessedGroups changed;
  // The stored entries of those files and of files no longer indexed
  // (vanished, now left out), taken out of the stored map.
  FileMap replaced;
  size_t reused_blobs = 0;  // blob names of the entries carried over
  // No file was read and the stored map was left exactly as it was: the
  // index on disk is the next one.
  bool stored_as_is = true;
};

// What IndexManager::check_times found.
struct TimeCheck {
  // Per path: its stored entry holds on time and size alone (not read).
  std::vector<uint8_t> trusted;
  // Per stored entry, in the index file's order: a trusted path has it.
  std::vector<uint8_t> met;
  // The index file lists its paths in order (as this program writes them),
  // so that `met` follows the order of the decoded map.
  bool in_stored_order = false;
  // Every path was trusted or is left out (too large, gone), and every
  // stored entry belongs to a trusted path: the stored index is the next
  // one as it is.
  bool unchanged = false;
  SkipReport skipped;  // the files left out, when unchanged
};

// The settings and times process_file_standalone decides with.
struct FileChecks {
  uint64_t max_lines_per_blob = kDefaultMaxLinesPerBlob;
  uint64_t max_file_bytes = kMaxFileBytes;  // on disk and as text
  // The second (since 1970) in which the index holding the stored entries was
  // written; 0 when unknown. A whole-second modification time before it,
  // with the same size, means the stored entry still holds: the file would
  // show a later time had it changed after the entry was made.
  int64_t index_written_secs = 0;
  // The coarse clock's second when the run began examining files (taken
  // before the first one). A whole-second time not before it is stored as
  // kRecheckNanos. 0: every whole-second entry is marked so.
  int64_t run_started_secs = 0;
  // false: a changed file's new blobs keep their paths only, their sizes in
  // ProcessedFile::new_blob_bytes, and the content is never copied out of
  // the file's text.
  bool keep_content = true;
};

// The clock that file modification times come from, in whole seconds.
int64_t coarse_now_secs();

// The entry for one file, or nullopt when the file is not indexed this time
// (gone, too large, binary, outside the root, or unreadable without a stored
// entry; `why`, when given, gets the reason for the last four). Reads only
// metadata when `stored` holds an entry with the same modification time and
// size whose time can be trusted (a sub-second part equal to the stored one,
// or a whole second before checks.index_written_secs). Thread-safe; reads
// `stored` only.
std::optional<ProcessedFile> process_file_standalone(const std::string& path,
                                                     const std::string& project_root,
                                                     const FileMap& stored,
                                                     const FileChecks& checks,
                                                     SkipReason* why = nullptr);
// The same with the default limits, the run starting now and no known
// index time (whole-second files are always read).
std::optional<ProcessedFile> process_file_standalone(const std::string& path,
                                                     const std::string& project_root,
                                                     const FileMap& stored,
                                                     uint64_t max_lines_per_blob);

// The blobs of the file at `path` (relative path `rel`), read now with the
// same reading, decoding and splitting as process_file_standalone, when it
// still holds what `entry` was made from: bytes of its size and content hash
// (or, for an entry without a hash, blobs of its names). nullopt when it
// changed, cannot be read, is binary or too large. The bytes are checked by
// their hash, so blobs that match are split without being named again.
std::optional<std::vector<Blob>> read_file_blobs_as(const std::string& path, const std::string& rel,
                                                    const FileEntry& entry,
                                                    uint64_t max_lines_per_blob,
                                                    uint64_t max_file_bytes = kMaxFileBytes);

struct MergeResult {
  IndexData index;              // version 2, the given config hash, one entry per result
  size_t reused_blobs = 0;      // blob names of unchanged results
  std::vector<Blob> new_blobs;  // of changed results, in result order
};

// The next index from per-file results (a later result for the same path
// replaces an earlier one). Files without a result are not in it.
MergeResult merge_results(std::vector<ProcessedFile> results, const std::string& config_hash);

class IndexManager {
 public:
  // Detects the runtime, normalises `project_root` (refusing the file-system
  // root), obtains the .korvod directory (creating it and registering it in
  // .gitignore on first use), compiles the exclusion patterns and computes
  // the config hash. The first form builds its own indexing-profile HTTP
  // client; the second uses `client` (a copy of the process's one, so
  // connections carry over from one call to the next).
  static Result<IndexManager> create(std::shared_ptr<const Config> config,
                                     std::string_view project_root);
  static Result<IndexManager> create(std::shared_ptr<const Config> config,
                                     std::string_view project_root, http::Client client);

  IndexManager(IndexManager&&) noexcept;
  IndexManager& operator=(IndexManager&&) noexcept;
  ~IndexManager();

  const std::string& project_root() const { return project_root_; }  // normalised
  const std::string& index_path() const { return index_path_; }      // .korvod/index.bin
  const std::string& config_hash() const { return config_hash_; }
  const Config& config() const { return *config_; }
  const std::shared_ptr<const Config>& shared_config() const { return config_; }
  const http::Client& client() const { return client_; }
  const ExcludePatterns& exclude_patterns() const { return exclude_patterns_; }
  uint64_t max_lines_per_blob() const { return config_->max_lines_per_blob; }

  // The indexable files of the project, in walk order, and what the walk
  // left out. Fails as scan_project_files does (the file-system root, more
  // files than config().max_files, a walk that could not run).
  Result<FileScan> scan_files() const;
  // scan_files()'s files, or none when it fails.
  std::vector<std::string> collect_files() const;
  // The stored index under the current config hash, or the empty index.
  IndexData load_index() const;
  // Replaces the index file atomically.
  Result<void> save_index(const IndexData& index) const;
  // process_file_standalone for every path on the worker pool; absent
  // results are dropped, the rest keep the order of `paths`. Fails only when
  // the pool itself fails (the error text is the cause). `stored` is taken
  // so that reused entries can give their names away instead of copying
  // them: pass std::move(index.files) when the stored index is done with.
  //
  // With ContentMode::Release the new blobs' content is dropped as soon as
  // it is named (see ProcessedFile::new_blob_bytes), so the run holds the
  // content of the files being processed only. `control` can stop the work
  // between files (the results then cover the files done so far) and hears
  // "Processing N of M files".
  // Given `stored` as an lvalue, only the names of reused entries are moved
  // out of it: the entries of changed and vanished files keep theirs.
  // Files left out are counted in `skipped` when given. The stored entries
  // are taken to come from the index file as it is on disk now (its time
  // decides which whole-second entries are trusted).
  enum class ContentMode { Keep, Release };
  Result<std::vector<ProcessedFile>> process_files(const std::vector<std::string>& paths,
                                                   FileMap& stored,
                                                   ContentMode mode = ContentMode::Keep,
                                                   const RunControl& control = RunControl{},
                                                   SkipReport* skipped = nullptr) const;
  Result<std::vector<ProcessedFile>> process_files(const std::vector<std::string>& paths,
                                                   FileMap&& stored,
                                                   ContentMode mode = ContentMode::Keep,
                                                   const RunControl& control = RunControl{},
                                                   SkipReport* skipped = nullptr) const {
    return process_files(paths, stored, mode, control, skipped);
  }
  // process_files's results as runs of consecutive results (one per
  // directory, in the same order), each built on the thread that examined
  // its files, so that no single array of every result is made.
  Result<ProcessedGroups> process_files_grouped(const std::vector<std::string>& paths,
                                                FileMap& stored, ContentMode mode,
                                                const RunControl& control,
                                                SkipReport* skipped = nullptr) const;
  // The index run's form of process_files_grouped: the stored map becomes
  // the next index in place. An unchanged file (reused on time and size, or
  // read and found to have its stored names, or not examinable) keeps its
  // entry where it is, with its new time and size; no result, path or name
  // is made for it. Files read with other names are returned with their new
  // blobs, and their old entries move, with those of files no longer
  // indexed, to CarriedOver::replaced. `paths` as the walk gives them
  // (distinct). Fails only when the pool fails; when cancelled, the stored
  // map and the result cover the files done so far and are not to be saved.
  // `checked`, when given, is check_times's finding for the same paths
  // against the index `stored` was decoded from: the files it trusted are
  // not examined again, nor their entries looked up.
  Result<CarriedOver> carry_over(const std::vector<std::string>& paths, FileMap& stored,
                                 ContentMode mode, const RunControl& control,
                                 SkipReport* skipped = nullptr,
                                 const TimeCheck* checked = nullptr) const;
  // The first step of a run against a stored index: every file's metadata
  // against its entry's time and size, reading no file and decoding no
  // name. A run it finds unchanged is done; otherwise carry_over goes on
  // with the files not trusted. Fails only when the pool fails or the
  // stored paths are not distinct.
  Result<TimeCheck> check_times(const std::vector<std::string>& paths, const IndexSummary& stored,
                                const FileChecks& checks, const RunControl& control) const;
  // The checks for a run starting now against the index file on disk.
  FileChecks file_checks() const;

 private:
  IndexManager(std::shared_ptr<const Config> config, http::Client client);

  std::shared_ptr<const Config> config_;
  http::Client client_;
  std::string project_root_;
  std::string index_path_;
  std::string config_hash_;
  ExcludePatterns exclude_patterns_;
};

}  // namespace korvo::index
