// The blob store of korvo-backend: blobs (path + content) addressed by their
// name, the lower-case hex SHA-256 of the path bytes followed by the content
// bytes, and their search terms in an FTS5 index. Keeps every stored name in
// memory so that a request listing 100,000 names is resolved without SQL.
// Thread-safe: put() may run from many request threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/db.h"
#include "backend/digest_index.h"
#include "base/error.h"

namespace korvo::backend {

struct BlobInput {
  std::string path;
  std::string content;
};

// The name of a blob: 64 lower-case hex characters.
std::string blob_name(std::string_view path, std::string_view content);

// A file path without its "#chunkKofN" suffix, and the chunk numbers.
struct ChunkPath {
  std::string_view file_path;
  int64_t chunk = 0;        // 1-based; 0 when the path has no suffix
  int64_t chunk_count = 0;  // 0 when the path has no suffix
};
ChunkPath parse_chunk_path(std::string_view path);

// The names of the current version of every uploaded file: for each file
// path the chunk count of its newest blob, and per chunk the newest blob
// with that count. For requests that carry no blob list.
Result<std::vector<std::string>> current_blob_names(Database& db);

// Number of lines of a text: split after every "\n"; a final piece without
// "\n" is a line; an empty text has none.
int64_t count_lines(std::string_view text);

// Lines per indexed snippet of a blob with `line_count` lines. Snippet i
// (from 0) covers lines i*n+1 .. min((i+1)*n, line_count) of the blob.
int64_t snippet_lines_for(int64_t line_count);

// FTS5 row ids: blob id in the high bits, snippet number in the low 16.
inline constexpr int kSnippetBits = 16;

class BlobStore {
 public:
  // Creates the tables if needed and loads the names already stored.
  static Result<std::unique_ptr<BlobStore>> open(Database& db);

  // Stores the blobs not yet known and gives every blob's name, in input
  // order (a blob given twice gets its name twice). All or nothing.
  Result<std::vector<std::string>> put(std::span<const BlobInput> blobs);

  // A blob name as its 32 bytes.
  using Digest = std::array<uint8_t, 32>;
  // The bytes of a name: 64 lower-case hex characters; nullopt otherwise.
  static std::optional<Digest> parse_name(std::string_view name);
  // The 64 lower-case hex characters of a digest.
  static std::string format_name(const Digest& digest);

  // The row id of a stored blob, by its name; nullopt when unknown or
  // malformed.
  std::optional<int64_t> find(std::string_view name) const;
  // Calls `found` with the row id of every known name, under one lock.
  void find_all(std::span<const std::string> names,
                const std::function<void(int64_t)>& found) const;
  void find_all(std::span<const Digest> digests, const std::function<void(int64_t)>& found) const;
  // The row id of every digest, in order; -1 for one not stored.
  std::vector<int64_t> find_each(std::span<const Digest> digests) const;
  size_t size() const;
  int64_t max_id() const;

  Database& database() { return db_; }

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };

  explicit BlobStore(Database& db) : db_(db) {}

  Database& db_;
  mutable std::shared_mutex mu_;  // guards ids_ and max_id_
  DigestIndex ids_;
  int64_t max_id_ = 0;
};

}  // namespace korvo::backend
