#include "index/manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "base/log.h"
#include "index/decode.h"
#include "index/paths.h"
#include "index/worker_pool.h"

namespace korvo::index {
namespace {

constexpr std::string_view kLogTarget = "korvod::index::manager";

struct ReadError {
  int err = 0;
};

// Reads the file (`name` from `dir_fd`): the `size_hint` bytes just measured
// (to its end when the hint is 0). More than `limit` bytes gives nullopt with
// err 0 (too large); a failed open or read gives nullopt with its errno.
std::optional<std::string> read_bytes(int dir_fd, const char* name, size_t size_hint,
                                      uint64_t limit, ReadError* error) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error->err = errno;
    return std::nullopt;
  }
  // The buffer is not zeroed first (resize_and_overwrite). Reading stops at
  // the size just measured, which saves the read that would only confirm the
  // end of the file: if the file grows meanwhile, its modification time
  // changes too and the next run reads it again. A size of 0 may be a file
  // system that does not report sizes: read to the end, up to the limit, in
  // steps so that an empty file costs no large buffer.
  std::string bytes;
  size_t got = 0;
  int err = 0;
  bool at_end = false;
  auto fill = [&](char* buf, size_t capacity) {
    while (got < capacity) {
      ssize_t n = ::read(fd, buf + got, capacity - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    return got;
  };
  if (size_hint != 0) {
    bytes.resize_and_overwrite(std::min<uint64_t>(size_hint, limit), fill);
  } else {
    for (size_t step = 64 << 10; !at_end && err == 0 && got <= limit; step *= 2) {
      bytes.resize_and_overwrite(std::min<uint64_t>(got + step, limit + 1), fill);
      if (got == limit + 1) break;
    }
  }
  ::close(fd);
  if (err != 0) {
    error->err = err;
    return std::nullopt;
  }
  if (got > limit) {
    error->err = 0;
    return std::nullopt;
  }
  return bytes;
}

// A file's decoded and checked text with its number of "\n".
struct FileText {
  std::string text;
  size_t newlines = 0;
};

// nullopt (with the reason) when binary or too long.
std::optional<FileText> text_of(std::string bytes, const FileChecks& checks, SkipReason* why) {
  // One counting pass serves the binary test, the stripping and the split.
  // It runs on the bytes as read: bytes none of which is above 0x7F are
  // their own decoding (valid UTF-8, no byte-order mark, no U+FFFD), so most
  // source files skip the decoder's passes; the others are decoded and
  // counted again.
  TextCounts counts = count_text(bytes);
  std::string text;
  if (counts.ascii) {
    text = std::move(bytes);
  } else {
    text = decode_file_bytes(std::move(bytes));
    counts = count_text(text);
  }
  if (counts.binary_controls > counts.chars / 10) {
    *why = SkipReason::Binary;
    return std::nullopt;
  }
  if (counts.stripped_controls > 0) strip_control_chars_in_place(text);
  if (text.size() > checks.max_file_bytes) {
    *why = SkipReason::TooLarge;
    return std::nullopt;
  }
  return FileText{std::move(text), counts.newlines};
}

// The stored entries by relative path in one open-addressing table of
// pointers into the map: a lookup hashes the path once and compares it with
// about one key, where the map compares it with a key per level of its tree.
class StoredTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  explicit StoredTable(const FileMap& stored) {
    size_for(stored.size());
    for (const auto& item : stored) add(&item);
  }
  // Of these entries of a map only.
  explicit StoredTable(const std::vector<const FileMap::value_type*>& items) {
    size_for(items.size());
    for (const FileMap::value_type* item : items) add(item);
  }

  // The slot of `rel`'s entry, or kNone.
  size_t slot_of(std::string_view rel) const {
    for (size_t at = std::hash<std::string_view>{}(rel)&mask_;; at = (at + 1) & mask_) {
      const FileMap::value_type* item = slots_[at];
      if (item == nullptr) return kNone;
      if (item->first == rel) return at;
    }
  }
  const FileMap::value_type* at(size_t slot) const { return slots_[slot]; }
  size_t slots() const { return slots_.size(); }

  const FileEntry* operator()(std::string_view rel) const {
    const size_t slot = slot_of(rel);
    return slot == kNone ? nullptr : &slots_[slot]->second;
  }

 private:
  void size_for(size_t entries) {
    size_t capacity = 16;
    while (capacity < entries + entries / 2) capacity *= 2;
    mask_ = capacity - 1;
    slots_.assign(capacity, nullptr);
  }
  void add(const FileMap::value_type* item) {
    size_t at = std::hash<std::string_view>{}(item->first) & mask_;
    while (slots_[at] != nullptr) at = (at + 1) & mask_;
    slots_[at] = item;
  }

  std::vector<const FileMap::value_type*> slots_;
  size_t mask_ = 0;
};

const FileEntry* find_in(const FileMap& stored, std::string_view rel) {
  auto it = stored.find(std::string(rel));
  return it == stored.end() ? nullptr : &it->second;
}

// Whether a stored entry (its time, size and number of names) still holds
// for the file whose metadata is `st`, without reading it: the same size and
// time, and a time that can be trusted: a sub-second part equal to the
// stored one, or (file systems and archives that keep whole seconds only) a
// second before the one in which the stored index was written, which a
// change after the entry was made would have moved on, as git trusts its
// index. An entry marked for a recheck, or a time in or after the index's
// second, gets its content checked.
bool holds_on_time_and_size(uint64_t old_secs, uint32_t old_nanos, uint64_t old_size,
                            size_t old_names, const struct stat& st, const FileChecks& checks) {
  if (st.st_mtim.tv_sec < 0 || old_names == 0) return false;
  const auto secs = static_cast<uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  if (old_secs != secs || old_size != static_cast<uint64_t>(st.st_size)) return false;
  return nanos != 0 ? nanos == old_nanos
                    : old_nanos == 0 && st.st_mtim.tv_sec < checks.index_written_secs;
}

// What examining one file against its stored entry found.
struct Examined {
  enum class Kind : uint8_t {
    Absent,      // not indexed this time (`why` says why when worth reporting)
    KeepStored,  // could not be examined: the stored entry stays as it is
    Reuse,       // the stored names hold, with the time and size below
    New,         // read, and its names are not the stored ones: `file`
  };
  Kind kind = Kind::Absent;
  // Reuse: the time and size to store; `trusted` when they are the stored
  // ones and the file was not read.
  uint64_t secs = 0;
  uint32_t nanos = 0;
  uint64_t size = 0;
  bool trusted = false;
  ContentHash hash;  // Reuse: the content hash to store
  std::optional<ProcessedFile> file;
};

// The decision for one file, reached as `name` from the directory `dir_fd`
// (AT_FDCWD and the whole path when no directory is open), whose relative
// path is `rel` and stored entry `old` (null when none). A file reused by
// time and size, or read and found to have the stored names, builds
// nothing: the stored entry serves.
Examined examine_file_at(std::string_view rel, int dir_fd, const char* name, const FileEntry* old,
                         const FileChecks& checks, SkipReason* why) {
  Examined out;
  auto keep_stored = [&] {
    if (old == nullptr) {
      *why = SkipReason::Unreadable;
    } else {
      out.kind = Examined::Kind::KeepStored;
    }
    return std::move(out);
  };

  struct stat st;
  if (::fstatat(dir_fd, name, &st, 0) != 0) {
    if (errno == ENOENT) return out;
    return keep_stored();
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > checks.max_file_bytes) {
    *why = SkipReason::TooLarge;
    return out;
  }
  int64_t whole_secs = 0;
  uint64_t secs = 0;
  uint32_t nanos = 0;
  if (st.st_mtim.tv_sec >= 0) {
    whole_secs = st.st_mtim.tv_sec;
    secs = static_cast<uint64_t>(st.st_mtim.tv_sec);
    nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  }

  const bool trusted =
      old != nullptr && holds_on_time_and_size(old->mtime_secs, old->mtime_nanos, old->size,
                                               old->blob_names.size(), st, checks);
  if (trusted) {
    out.kind = Examined::Kind::Reuse;
    out.secs = secs;
    out.nanos = nanos;
    out.size = size;
    out.trusted = true;
    out.hash = old->content_hash;
    return out;
  }

  // A whole-second time in or after the second this run began could change
  // again unseen within that second: the next run checks the content.
  const uint32_t stored_nanos =
      nanos == 0 && whole_secs >= checks.run_started_secs ? kRecheckNanos : nanos;

  // Read once; the entry is kept, with the new time, when the content gives
  // the same blob names.
  ReadError read_error;
  std::optional<std::string> bytes =
      read_bytes(dir_fd, name, size, checks.max_file_bytes, &read_error);
  if (!bytes) {
    if (read_error.err == 0) {  // grew beyond the limit
      *why = SkipReason::TooLarge;
      return out;
    }
    if (read_error.err == ENOENT) return out;
    return keep_stored();
  }
  // The same bytes as those the stored names were made from (a file touched
  // or checked out again) give the same names: no decoding, no splitting, no
  // SHA-256. A 128-bit hash of two different contents of one path and size
  // agreeing by chance is not a concern.
  const ContentHash hash = content_hash_of(*bytes);
  auto reuse = [&] {
    out.kind = Examined::Kind::Reuse;
    out.secs = secs;
    out.nanos = stored_nanos;
    out.size = size;
    out.hash = hash;
    return std::move(out);
  };
  if (old != nullptr && old->content_hash.known() && old->content_hash == hash &&
      old->size == bytes->size()) {
    return reuse();
  }
  std::optional<FileText> text = text_of(*std::move(bytes), checks, why);
  if (!text) return out;
  // Named first, from the text itself: a file whose content the stored entry
  // already names (touched, checked out again, or a time that cannot be
  // trusted) needs no blobs at all, and its new names are freed now, for the
  // next file to reuse their memory.
  std::vector<BlobOutline> outlines;
  std::vector<std::string> names =
      blob_names_of(rel, text->text, checks.max_lines_per_blob, text->newlines,
                    checks.keep_content ? nullptr : &outlines);
  if (old != nullptr && names == old->blob_names) return reuse();
  FileEntry entry{secs, stored_nanos, size, std::move(names), hash};
  std::vector<Blob> blobs;
  std::vector<uint32_t> bytes_of_blobs;
  std::string path(rel);
  if (checks.keep_content) {
    blobs =
        split_into_blobs(path, std::move(text->text), checks.max_lines_per_blob, text->newlines);
  } else {
    blobs.reserve(outlines.size());
    bytes_of_blobs.reserve(outlines.size());
    for (BlobOutline& o : outlines) {
      bytes_of_blobs.push_back(o.bytes);
      blobs.push_back(Blob{std::move(o.path), {}});
    }
  }
  out.kind = Examined::Kind::New;
  out.file =
      ProcessedFile{std::move(path), std::move(entry), std::move(blobs), std::move(bytes_of_blobs)};
  return out;
}

// process_file_standalone with the file reached as `name` from the
// directory `dir_fd` (AT_FDCWD and the whole path when no directory is open).
// With `names_from`, a file reused by time and size, or read and found to
// have the stored names, gets its entry without the blob names, and
// *names_from points at the stored entry that has them.
// `why` is set when the result is absent for a reason worth reporting.
// `find_stored` gives the stored entry of a relative path, or null.
template <typename FindStored>
std::optional<ProcessedFile> process_file_at(const std::string& path, int dir_fd, const char* name,
                                             const std::string& project_root,
                                             const FindStored& find_stored,
                                             const FileChecks& checks, SkipReason* why,
                                             const FileEntry** names_from = nullptr) {
  auto rel = relative_path(path, project_root);
  if (!rel) return std::nullopt;
  const FileEntry* old = find_stored(*rel);
  Examined e = examine_file_at(*rel, dir_fd, name, old, checks, why);
  switch (e.kind) {
    case Examined::Kind::Absent:
      return std::nullopt;
    case Examined::Kind::KeepStored:
      return ProcessedFile{std::move(*rel), *old, std::nullopt, {}, true};
    case Examined::Kind::Reuse:
      if (names_from != nullptr) {
        *names_from = old;
        return ProcessedFile{std::move(*rel),
                             FileEntry{e.secs, e.nanos, e.size, {}, e.hash},
                             std::nullopt,
                             {},
                             e.trusted};
      }
      return ProcessedFile{std::move(*rel),
                           FileEntry{e.secs, e.nanos, e.size, old->blob_names, e.hash},
                           std::nullopt,
                           {},
                           e.trusted};
    case Examined::Kind::New:
      break;
  }
  return std::move(e.file);
}

// Consecutive paths in one directory (the walk lists them so) form a group
// that opens its directory once and reaches each file by its name from
// there: the kernel then resolves one component per file instead of the
// whole path. Gives each group's first index, then paths.size().
std::vector<size_t> directory_groups(const std::vector<std::string>& paths) {
  std::vector<size_t> starts;
  std::string_view last_dir;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view p = paths[i];
    std::string_view dir = p.substr(0, std::min(p.size(), p.rfind('/')));
    if (i == 0 || dir != last_dir) starts.push_back(i);
    last_dir = dir;
  }
  starts.push_back(paths.size());
  return starts;
}

// The directory of a group's files, open for reaching them by name; without
// it (a bare name, or the open failed) each file is reached by its whole path.
class GroupDir {
 public:
  explicit GroupDir(const std::string& first) {
    const size_t slash = first.rfind('/');
    if (slash == std::string::npos) return;
    std::string dir = first.substr(0, slash == 0 ? 1 : slash);
    fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) name_offset_ = slash + 1;
  }
  ~GroupDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  GroupDir(const GroupDir&) = delete;
  GroupDir& operator=(const GroupDir&) = delete;

  int at() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  size_t name_offset() const { return name_offset_; }  // of the name within each path

 private:
  int fd_ = -1;
  size_t name_offset_ = 0;
};

// A file left out by a group, and why.
struct Absent {
  size_t index;  // in the paths
  SkipReason why;
};
constexpr auto kNoReason = static_cast<SkipReason>(kSkipReasonCount);

// Runs `examine(g, begin, end, dir, absent)` on the worker pool for every
// group of paths (see directory_groups; group g is paths[begin, end), its
// directory open as `dir`), reporting progress about once per 1,024 files.
// The files `examine` lists in `absent` (null when `skipped` is) are added
// to `skipped` afterwards, in walk order.
template <typename Examine>
Result<void> for_each_group(const std::vector<std::string>& paths,
                            const std::vector<size_t>& group_starts, std::string_view root,
                            const RunControl& control, SkipReport* skipped, Examine&& examine) {
  const size_t group_count = group_starts.size() - 1;
  std::vector<std::vector<Absent>> absent(skipped != nullptr ? group_count : 0);
  const uint64_t total = paths.size();
  std::atomic<uint64_t> processed{0};
  auto report = [&](uint64_t n) {
    control.report(
        n, total,
        fmt::format("Processing {} of {} files", with_thousands(n), with_thousands(total)));
  };
  report(0);
  auto done = parallel_for(group_count, [&](size_t g) {
    if (control.cancelled()) return;
    const size_t begin = group_starts[g], end = group_starts[g + 1];
    const GroupDir dir(paths[begin]);
    examine(g, begin, end, dir, skipped != nullptr ? &absent[g] : nullptr);
    const uint64_t before = processed.fetch_add(end - begin, std::memory_order_relaxed);
    if ((before >> 10) != ((before + end - begin) >> 10)) report(before + end - begin);
  });
  if (!done) return fail(done.error());
  if (skipped != nullptr) {
    for (const auto& list : absent) {
      for (const Absent& a : list) {
        skipped->add(a.why, false, relative_path(paths[a.index], root).value_or(paths[a.index]));
      }
    }
  }
  return {};
}

}  // namespace

namespace {

// The bytes of the file at `path` as read now, within `max_file_bytes`.
std::optional<std::string> read_whole_file(const std::string& path, uint64_t max_file_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > max_file_bytes)
    return std::nullopt;
  ReadError read_error;
  return read_bytes(AT_FDCWD, path.c_str(), static_cast<size_t>(st.st_size), max_file_bytes,
                    &read_error);
}

std::optional<std::vector<Blob>> blobs_of_bytes(std::string bytes, const std::string& rel,
                                                uint64_t max_lines_per_blob,
                                                uint64_t max_file_bytes) {
  FileChecks checks;
  checks.max_lines_per_blob = max_lines_per_blob;
  checks.max_file_bytes = max_file_bytes;
  SkipReason why{};
  std::optional<FileText> text = text_of(std::move(bytes), checks, &why);
  if (!text) return std::nullopt;
  return split_into_blobs(rel, std::move(text->text), max_lines_per_blob, text->newlines);
}

}  // namespace

std::optional<std::vector<Blob>> read_file_blobs_as(const std::string& path, const std::string& rel,
                                                    const FileEntry& entry,
                                                    uint64_t max_lines_per_blob,
                                                    uint64_t max_file_bytes) {
  std::optional<std::string> bytes = read_whole_file(path, max_file_bytes);
  if (!bytes) return std::nullopt;
  if (entry.content_hash.known()) {
    // The same bytes make the same blobs, whose names the entry holds.
    if (bytes->size() != entry.size || content_hash_of(*bytes) != entry.content_hash)
      return std::nullopt;
    return blobs_of_bytes(*std::move(bytes), rel, max_lines_per_blob, max_file_bytes);
  }
  auto blobs = blobs_of_bytes(*std::move(bytes), rel, max_lines_per_blob, max_file_bytes);
  if (!blobs || blobs->size() != entry.blob_names.size()) return std::nullopt;
  for (size_t i = 0; i < blobs->size(); ++i) {
    if (calculate_blob_name((*blobs)[i].path, (*blobs)[i].content) != entry.blob_names[i])
      return std::nullopt;
  }
  return blobs;
}

int64_t coarse_now_secs() {
  // File times come from the kernel's coarse clock: a fine-grained reading
  // could be a second ahead of the time a write just after it receives.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

std::optional<ProcessedFile> process_file_standalone(const std::string& path,
                                                     const std::string& project_root,
                                                     const FileMap& stored,
                                                     const FileChecks& checks, SkipReason* why) {
  SkipReason reason{};
  return process_file_at(
      path, AT_FDCWD, path.c_str(), project_root,
      [&stored](const std::string& rel) { return find_in(stored, rel); }, checks,
      why ? why : &reason);
}

std::optional<ProcessedFile> process_file_standalone(const std::string& path,
                                                     const std::string& project_root,
                                                     const FileMap& stored,
                                                     uint64_t max_lines_per_blob) {
  FileChecks checks;
  checks.max_lines_per_blob = max_lines_per_blob;
  checks.run_started_secs = coarse_now_secs();
  return process_file_standalone(path, project_root, stored, checks);
}

MergeResult merge_results(std::vector<ProcessedFile> results, const std::string& config_hash) {
  MergeResult m;
  m.index.version = kIndexVersion;
  m.index.config_hash = config_hash;
  for (ProcessedFile& r : results) {
    if (r.new_blobs) {
      for (Blob& b : *r.new_blobs) m.new_blobs.push_back(std::move(b));
    } else {
      m.reused_blobs += r.entry.blob_names.size();
    }
    m.index.files.insert_or_assign(std::move(r.path), std::move(r.entry));
  }
  return m;
}

IndexManager::IndexManager(std::shared_ptr<const Config> config, http::Client client)
    : config_(std::move(config)),
      client_(std::move(client)),
      exclude_patterns_(config_->exclude_patterns) {}

IndexManager::IndexManager(IndexManager&&) noexcept = default;
IndexManager& IndexManager::operator=(IndexManager&&) noexcept = default;
IndexManager::~IndexManager() = default;

Result<IndexManager> IndexManager::create(std::shared_ptr<const Config> config,
                                          std::string_view project_root) {
  return create(std::move(config), project_root, http::Client::create(http::Profile::Indexing));
}

Result<IndexManager> IndexManager::create(std::shared_ptr<const Config> config,
                                          std::string_view project_root, http::Client client) {
  IndexManager m(std::move(config), std::move(client));
  RuntimeEnv env = RuntimeEnv::detect();
  m.project_root_ = normalize_path(project_root, env);
  if (is_filesystem_root(m.project_root_)) {
    return fail(
        fmt::format("Refusing to index the file-system root {}: give the path of a project folder",
                    m.project_root_));
  }
  m.index_path_ = get_korvod_dir(m.project_root_) + "/index.bin";
  m.config_hash_ = compute_config_hash(m.config_->max_lines_per_blob);
  log::logger(kLogTarget)
      ->debug("Index manager for {} (index {}, config {})", m.project_root_, m.index_path_,
              m.config_hash_);
  return m;
}

Result<FileScan> IndexManager::scan_files() const {
  TextFileTables tables{&config_->text_extensions, &config_->text_filenames};
  return scan_project_files(project_root_, tables, exclude_patterns_,
                            ScanLimits{config_->max_files});
}

std::vector<std::string> IndexManager::collect_files() const {
  auto scan = scan_files();
  if (!scan) return {};
  return std::move(scan->files);
}

FileChecks IndexManager::file_checks() const {
  FileChecks checks;
  checks.max_lines_per_blob = config_->max_lines_per_blob;
  checks.max_file_bytes = config_->max_file_bytes;
  checks.run_started_secs = coarse_now_secs();
  struct stat st;
  if (::stat(index_path_.c_str(), &st) == 0) checks.index_written_secs = st.st_mtim.tv_sec;
  return checks;
}

IndexData IndexManager::load_index() const { return index::load_index(index_path_, config_hash_); }

Result<void> IndexManager::save_index(const IndexData& index) const {
  return index::save_index(index_path_, index);
}

Result<ProcessedGroups> IndexManager::process_files_grouped(const std::vector<std::string>& paths,
                                                            FileMap& stored, ContentMode mode,
                                                            const RunControl& control,
                                                            SkipReport* skipped) const {
  FileChecks checks = file_checks();
  checks.keep_content = mode == ContentMode::Keep;
  const std::vector<size_t> group_starts = directory_groups(paths);
  const size_t group_count = group_starts.size() - 1;

  const StoredTable table(stored);
  // Each group's results are built by the thread that examines its files,
  // with the stored entry that holds the names of each reused one: the
  // stored map is read only while the threads run, and its names are moved
  // afterwards.
  ProcessedGroups groups(group_count);
  std::vector<std::vector<const FileEntry*>> names_from(group_count);
  auto done = for_each_group(
      paths, group_starts, project_root_, control, skipped,
      [&](size_t g, size_t begin, size_t end, const GroupDir& dir, std::vector<Absent>* absent) {
        std::vector<ProcessedFile>& out = groups[g];
        std::vector<const FileEntry*>& from = names_from[g];
        out.reserve(end - begin);
        from.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
          const std::string& path = paths[i];
          SkipReason why = kNoReason;
          const FileEntry* names = nullptr;
          auto r = process_file_at(path, dir.at(), path.c_str() + dir.name_offset(), project_root_,
                                   table, checks, &why, &names);
          if (r) {
            out.push_back(std::move(*r));
            from.push_back(names);
          } else if (absent != nullptr && why != kNoReason) {
            absent->push_back({i, why});
          }
        }
      });
  if (!done) return fail(done.error());
  // Reused names moved from the stored entries; a stored entry whose names
  // are gone already served a result earlier in the order (a path given
  // twice), whose names are copied.
  auto copy_earlier = [&](size_t g, size_t k, const FileEntry* entry) {
    for (size_t h = g + 1; h-- > 0;) {
      for (size_t j = h == g ? k : names_from[h].size(); j-- > 0;) {
        if (names_from[h][j] == entry) {
          groups[g][k].entry.blob_names = groups[h][j].entry.blob_names;
          return;
        }
      }
    }
  };
  for (size_t g = 0; g < group_count; ++g) {
    for (size_t k = 0; k < groups[g].size(); ++k) {
      const FileEntry* entry = names_from[g][k];
      if (entry == nullptr) continue;
      auto& names = const_cast<FileEntry*>(entry)->blob_names;  // an entry of `stored`, ours
      if (!names.empty()) {
        groups[g][k].entry.blob_names = std::move(names);
      } else {
        copy_earlier(g, k, entry);
      }
    }
  }
  return groups;
}

Result<TimeCheck> IndexManager::check_times(const std::vector<std::string>& paths,
                                            const IndexSummary& stored, const FileChecks& checks,
                                            const RunControl& control) const {
  // The stored entries by path, in an open-addressing table of their
  // positions.
  constexpr uint32_t kEmpty = UINT32_MAX;
  size_t capacity = 16;
  while (capacity < stored.entries.size() + stored.entries.size() / 2) capacity *= 2;
  const size_t mask = capacity - 1;
  std::vector<uint32_t> slots(capacity, kEmpty);
  auto slot_of = [&](std::string_view rel) {
    size_t at = std::hash<std::string_view>{}(rel)&mask;
    while (slots[at] != kEmpty && stored.entries[slots[at]].path != rel) at = (at + 1) & mask;
    return at;
  };
  for (size_t e = 0; e < stored.entries.size(); ++e) {
    const size_t at = slot_of(stored.entries[e].path);
    if (slots[at] != kEmpty) return fail("the stored index lists a path twice");
    slots[at] = static_cast<uint32_t>(e);
  }

  TimeCheck out;
  out.trusted.assign(paths.size(), 0);
  const std::vector<size_t> group_starts = directory_groups(paths);
  // Stored entries met by trusted paths, each counted once.
  std::vector<std::atomic<uint8_t>> seen(stored.entries.size());
  std::atomic<size_t> met{0};
  std::atomic<bool> unsure{false};
  std::vector<std::vector<Absent>> absent(group_starts.size() - 1);
  auto done = for_each_group(
      paths, group_starts, project_root_, control, nullptr,
      [&](size_t g, size_t begin, size_t end, const GroupDir& dir, std::vector<Absent>*) {
        std::string scratch;
        size_t trusted_here = 0;
        bool unsure_here = false;
        for (size_t i = begin; i < end; ++i) {
          const std::string& path = paths[i];
          auto rel = relative_path_view(path, project_root_, scratch);
          if (!rel) continue;
          const uint32_t e = slots[slot_of(*rel)];
          struct stat st;
          if (::fstatat(dir.at(), path.c_str() + dir.name_offset(), &st, 0) != 0) {
            // Gone: left out, as examining it would. A stored entry not met
            // makes the run a changed one.
            if (errno != ENOENT) unsure_here = true;
            continue;
          }
          if (e == kEmpty) {
            if (static_cast<uint64_t>(st.st_size) > checks.max_file_bytes) {
              absent[g].push_back({i, SkipReason::TooLarge});
            } else {
              unsure_here = true;  // new, or left out by its content last time
            }
            continue;
          }
          const IndexSummary::Entry& entry = stored.entries[e];
          if (holds_on_time_and_size(entry.mtime_secs, entry.mtime_nanos, entry.size, entry.blobs,
                                     st, checks)) {
            out.trusted[i] = 1;
            if (seen[e].exchange(1, std::memory_order_relaxed) == 0) ++trusted_here;
          } else {
            unsure_here = true;
          }
        }
        met.fetch_add(trusted_here, std::memory_order_relaxed);
        if (unsure_here) unsure.store(true, std::memory_order_relaxed);
      });
  if (!done) return fail(done.error());
  out.unchanged = !unsure.load() && met.load() == stored.entries.size();
  out.in_stored_order = stored.sorted;
  out.met.resize(seen.size());
  for (size_t e = 0; e < seen.size(); ++e) out.met[e] = seen[e].load(std::memory_order_relaxed);
  if (out.unchanged) {
    for (const auto& list : absent) {
      for (const Absent& a : list) {
        out.skipped.add(a.why, false,
                        relative_path(paths[a.index], project_root_).value_or(paths[a.index]));
      }
    }
  }
  return out;
}

Result<CarriedOver> IndexManager::carry_over(const std::vector<std::string>& paths, FileMap& stored,
                                             ContentMode mode, const RunControl& control,
                                             SkipReport* skipped, const TimeCheck* checked) const {
  FileChecks checks = file_checks();
  checks.keep_content = mode == ContentMode::Keep;
  const std::vector<size_t> group_starts = directory_groups(paths);
  const size_t group_count = group_starts.size() - 1;

  // What became of each stored entry, by its slot in the table: the threads
  // mark the entries their files keep (each path is looked up once, but a
  // flag per slot keeps a path given twice harmless) and those whose files
  // changed. An unchanged file's entry is updated where it is, by the one
  // thread that marked it first.
  //
  // After check_times, the entries its trusted files met are kept as they
  // are and those files are passed over: the table holds the other entries
  // only, the ones that files read now or gone may have.
  constexpr uint8_t kKept = 1, kChanged = 2;
  const std::vector<uint8_t>* trusted = nullptr;
  size_t met_blobs = 0;
  std::optional<StoredTable> table_of_rest;
  if (checked != nullptr && checked->in_stored_order && checked->met.size() == stored.size() &&
      checked->trusted.size() == paths.size()) {
    trusted = &checked->trusted;
    std::vector<const FileMap::value_type*> rest;
    size_t position = 0;
    for (const auto& item : stored) {
      if (checked->met[position++] != 0) {
        met_blobs += item.second.blob_names.size();
      } else {
        rest.push_back(&item);
      }
    }
    table_of_rest.emplace(rest);
  }
  if (!table_of_rest) table_of_rest.emplace(stored);
  const StoredTable& table = *table_of_rest;
  std::vector<std::atomic<uint8_t>> fate(table.slots());
  std::atomic<bool> altered{false};
  std::atomic<size_t> reused_blobs{met_blobs};

  CarriedOver result;
  result.changed.resize(group_count);
  auto done = for_each_group(
      paths, group_starts, project_root_, control, skipped,
      [&](size_t g, size_t begin, size_t end, const GroupDir& dir, std::vector<Absent>* absent) {
        std::string scratch;
        size_t blobs = 0;
        bool changed_here = false;
        for (size_t i = begin; i < end; ++i) {
          const std::string& path = paths[i];
          SkipReason why = kNoReason;
          auto rel = relative_path_view(path, project_root_, scratch);
          if (!rel) continue;
          // Its entry holds on time and size, as found a moment ago.
          if (trusted != nullptr && (*trusted)[i] != 0) continue;
          const size_t slot = table.slot_of(*rel);
          FileEntry* old = slot == StoredTable::kNone
                               ? nullptr
                               // An entry of `stored`, which this call may change.
                               : const_cast<FileEntry*>(&table.at(slot)->second);
          Examined e =
              examine_file_at(*rel, dir.at(), path.c_str() + dir.name_offset(), old, checks, &why);
          switch (e.kind) {
            case Examined::Kind::Absent:
              if (absent != nullptr && why != kNoReason) absent->push_back({i, why});
              break;
            case Examined::Kind::KeepStored:
            case Examined::Kind::Reuse:
              if ((fate[slot].fetch_or(kKept, std::memory_order_relaxed) & kKept) != 0) break;
              blobs += old->blob_names.size();
              if (e.kind == Examined::Kind::Reuse && !e.trusted) {
                // Read again and found the same: the time and size it has now
                // are stored, and the index is saved even when they did not
                // move, so that its newer time lets the next run trust the
                // whole-second files it checked.
                old->mtime_secs = e.secs;
                old->mtime_nanos = e.nanos;
                old->size = e.size;
                old->content_hash = e.hash;
                changed_here = true;
              }
              break;
            case Examined::Kind::New:
              if (slot != StoredTable::kNone)
                fate[slot].fetch_or(kChanged, std::memory_order_relaxed);
              result.changed[g].push_back(*std::move(e.file));
              break;
          }
        }
        if (changed_here) altered.store(true, std::memory_order_relaxed);
        reused_blobs.fetch_add(blobs, std::memory_order_relaxed);
      });
  if (!done) return fail(done.error());

  // Entries of files that changed, vanished or are left out now move out of
  // the map; a file that changed but was also kept (a path given twice)
  // counts as changed, its blobs uncounted among the reused.
  for (size_t slot = 0; slot < table.slots(); ++slot) {
    const FileMap::value_type* item = table.at(slot);
    if (item == nullptr) continue;
    const uint8_t f = fate[slot].load(std::memory_order_relaxed);
    if (f == kKept) continue;
    if ((f & kKept) != 0) reused_blobs.fetch_sub(item->second.blob_names.size());
    result.replaced.insert(stored.extract(item->first));
  }
  result.reused_blobs = reused_blobs.load();
  result.stored_as_is = !altered.load() && result.replaced.empty() &&
                        std::all_of(result.changed.begin(), result.changed.end(),
                                    [](const auto& g) { return g.empty(); });
  return result;
}

Result<std::vector<ProcessedFile>> IndexManager::process_files(
    const std::vector<std::string>& paths, FileMap& stored, ContentMode mode,
    const RunControl& control, SkipReport* skipped) const {
  auto groups = process_files_grouped(paths, stored, mode, control, skipped);
  if (!groups) return fail(groups.error());
  size_t count = 0;
  for (const auto& g : *groups) count += g.size();
  std::vector<ProcessedFile> results;
  results.reserve(count);
  for (auto& g : *groups) {
    for (ProcessedFile& r : g) results.push_back(std::move(r));
    g = {};
  }
  return results;
}

}  // namespace korvo::index
