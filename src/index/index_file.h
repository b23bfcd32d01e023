// The persisted index, .korvod/index.bin: per file its modification time,
// size and blob names, so that a later run re-reads only what changed.
// The byte codec, loading (any problem gives the empty index) and the atomic
// save. Functions are thread-safe; two processes may save the same index at
// once and the file on disk is always one complete index.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::index {

// On disk. Version 3 added each file's content hash and writes SHA-256
// names as their 32 bytes; version 2 files are still read (their entries
// without a content hash). Any other version is rebuilt.
inline constexpr uint32_t kIndexVersion = 3;
inline constexpr uint32_t kOldestReadIndexVersion = 2;
inline constexpr uint64_t kMaxIndexBytes = 268435456;  // 256 MiB, encoded

// mtime_nanos of an entry whose file had a whole-second time no earlier than
// the second in which its content was read: the file could change again in
// that second without its time or size showing it, so the next run checks
// its content. No real nanosecond part reaches this value. On disk.
inline constexpr uint32_t kRecheckNanos = 1000000000;

// XXH3's 128-bit hash of a file's bytes as read, before any decoding. Zero
// stands for a hash not known: the one content in 2^128 that hashes to zero
// is then only compared by its names.
struct ContentHash {
  uint64_t low = 0;
  uint64_t high = 0;

  bool known() const { return low != 0 || high != 0; }
  bool operator==(const ContentHash&) const = default;
};
ContentHash content_hash_of(std::string_view bytes);

struct FileEntry {
  uint64_t mtime_secs = 0;   // since 1970-01-01 UTC; 0 for earlier times
  uint32_t mtime_nanos = 0;  // 0 when earlier or not kept by the file system; or kRecheckNanos
  uint64_t size = 0;         // bytes at indexing time
  std::vector<std::string> blob_names;  // in blob order
  // Of the bytes the names were made from; not known when the file was last
  // read by a version that did not keep it. Bytes of the same size and hash
  // give the same names, so a file read again with them is not decoded or
  // split.
  ContentHash content_hash = {};

  bool operator==(const FileEntry&) const = default;
};

// Key: the file's relative path.
using FileMap = std::map<std::string, FileEntry>;

struct IndexData {
  uint32_t version = 0;     // kIndexVersion when built by this program; sets the layout written
  std::string config_hash;  // empty in the empty index
  FileMap files;

  bool operator==(const IndexData&) const = default;
};

// Lower-case hex SHA-256 of "v1:" followed by max_lines_per_blob as 8
// little-endian bytes (as configured: 0 is hashed as 0).
std::string compute_config_hash(uint64_t max_lines_per_blob);

// The exact byte form. Fails when the result would exceed kMaxIndexBytes.
Result<std::string> encode_index(const IndexData& index);
// Fails, naming the field and byte offset, on data that ends early, bytes
// left over, a bad integer marker, a 32-bit field out of range or text that
// is not UTF-8. Never allocates more than the input can describe.
Result<IndexData> decode_index(std::string_view bytes);

// The bytes of an index file as read (mapped where it can be), for one
// decoding or summary or both; empty when missing or unreadable (logged as
// load_index logs it).
class StoredIndexFile {
 public:
  static StoredIndexFile read(const std::string& index_path);

  StoredIndexFile() = default;
  StoredIndexFile(StoredIndexFile&& other) noexcept;
  StoredIndexFile& operator=(StoredIndexFile&& other) noexcept;
  ~StoredIndexFile();

  std::string_view bytes() const;
  bool present() const { return present_; }  // read, though maybe empty

 private:
  bool present_ = false;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
  std::string read_;
};

// What a run that changes nothing needs of a stored index: each entry's
// path, time, size and number of names, without the names. Paths are views
// into the bytes summarised.
struct IndexSummary {
  struct Entry {
    std::string_view path;
    uint64_t mtime_secs = 0;
    uint32_t mtime_nanos = 0;
    uint64_t size = 0;
    size_t blobs = 0;
  };
  uint32_t version = 0;
  std::vector<Entry> entries;  // in the file's order
  size_t blobs = 0;            // names over every entry
  // Each path after the one before (byte order): the order of the decoded
  // index's map, position for position.
  bool sorted = true;
};
// Fails where decode_index fails, and for a version load_index does not
// read or another config hash; then load_index decides (and logs) what the
// file is.
Result<IndexSummary> summarize_index(std::string_view bytes, std::string_view config_hash);

// The stored index, or the empty index (version 0) when the file is missing,
// unreadable, too large, undecodable, of a version this program does not
// read (before kOldestReadIndexVersion, after kIndexVersion) or of another
// config hash. An older version's index comes back with its own version.
// Logs as the index manager; never fails.
IndexData load_index(const std::string& index_path, std::string_view config_hash);
// The same from the file's bytes as read.
IndexData load_index(const StoredIndexFile& file, std::string_view config_hash);

// Encodes, writes a temporary file next to index_path (mode 0600) and
// renames it over index_path. On failure the previous file stays in place.
// After a save, stale temporary files (stale_temp_files) are removed.
Result<void> save_index(const std::string& index_path, const IndexData& index);

// A temporary file older than this is stale whoever wrote it.
inline constexpr int64_t kStaleTempSeconds = 3600;

// Temporary files of saves that will never finish, next to index_path:
// "<index>.tmp.<pid>.<n>" of a process that no longer exists, of this
// process but not being written now, or older than kStaleTempSeconds; and
// the plain "<index>.tmp" of older versions once that old. Sorted paths.
std::vector<std::string> stale_temp_files(const std::string& index_path);
void remove_stale_temp_files(const std::string& index_path);

// Every blob name of every entry, in the map's order; duplicates stay.
std::vector<std::string> get_all_blob_hashes(const IndexData& index);

}  // namespace korvo::index
