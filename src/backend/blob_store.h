// The blob store of korvo-backend: blobs (path + content) addressed by their
// name, the lower-case hex SHA-256 of the path bytes followed by the content
// bytes, and their search terms in an FTS5 index. Keeps every stored name in
// memory so that a request listing 100,000 names is resolved without SQL.
// From blob schema version 3 on the search terms live in a database file of
// their own beside the blobs' and are written by a thread of their own in
// large transactions, after the upload that brought them is answered; a
// search first waits until every blob stored before it is indexed.
// On PostgreSQL (open(PgPool&)) blobs and their lists live in the database,
// which several korvo-backend processes may share: each upload writes its
// blobs and their lists as one segment in one transaction, the in-memory
// names are a cache and names it lacks are looked up in the database.
// Each engine is a BlobEngine (blob_engine.h); this class holds the names
// and what both share. Thread-safe: put() may run from many request
// threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/db.h"
#include "backend/pg.h"
#include "backend/postings.h"
#include "base/error.h"

namespace korvo::backend {

struct BlobNames;
class BlobEngine;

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

// Adds a blob's snippets to `builder` as ids (base | snippet), the terms
// going from the text straight into it, and gives the number of snippets.
// Each snippet holds its own terms and its path's.
int64_t add_snippets(postings::Builder& builder, uint64_t base, std::string_view path,
                     std::string_view content, int64_t snippet_lines);

// A stored blob as retrieval reads it.
struct BlobRecord {
  int64_t id = 0;
  std::string name;
  std::string path;
  std::string content;  // decoded
  int64_t line_count = 0;
  int64_t snippet_lines = 0;
};

// One read of the store for retrieval, on one connection of its engine.
class BlobView {
 public:
  virtual ~BlobView() = default;
  // The SQLite connection, for the FTS5 terms of blob schemas before 4;
  // null on PostgreSQL.
  virtual Db* sqlite() { return nullptr; }
  // The posting lists (SQLite blob schema 4 on, and PostgreSQL).
  virtual postings::SegmentStore& segments() = 0;
  // Blobs stored (by every process sharing the store).
  virtual Result<int64_t> blob_count() = 0;
  // Calls `row` for each stored blob of `ids`, in any order; ids not stored
  // are skipped.
  virtual Result<void> read_blobs(std::span<const int64_t> ids,
                                  const std::function<Result<void>(BlobRecord&&)>& row) = 0;
  // Id and line count of every blob stored under `path`.
  virtual Result<std::vector<std::pair<int64_t, int64_t>>> blobs_at(std::string_view path) = 0;
};

class BlobStore {
 public:
  // Creates the tables if needed and loads the names already stored.
  static Result<std::unique_ptr<BlobStore>> open(Database& db);
  // The same in a PostgreSQL database at the current schema (pg_schema.h).
  static Result<std::unique_ptr<BlobStore>> open(PgPool& pool);
  // Indexes what is still waiting, then stops the index thread.
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // The file that holds the search terms of a version-3 store whose blobs
  // are in `blob_file`.
  static std::filesystem::path terms_file(const std::filesystem::path& blob_file);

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
  // On PostgreSQL both fail when the names the in-memory map lacks cannot
  // be looked up, rather than counting them as not stored.
  Result<void> find_all(std::span<const std::string> names,
                        const std::function<void(int64_t)>& found) const;
  Result<void> find_all(std::span<const Digest> digests,
                        const std::function<void(int64_t)>& found) const;
  // The row id of every digest, in order; -1 for one not stored.
  Result<std::vector<int64_t>> find_each(std::span<const Digest> digests) const;
  size_t size() const;
  int64_t max_id() const;

  // Returns once every blob stored before the call is searchable, with the
  // highest blob id that is; an error when the index thread cannot write
  // them (the blobs themselves are kept and indexed again at the next start).
  // On PostgreSQL, where an upload is searchable once answered, it gives
  // the store's generation instead, which every upload moves on.
  Result<int64_t> wait_searchable();

  // Runs `fn` with a read of the store.
  Result<void> read(const std::function<Result<void>(BlobView&)>& fn);
  // On PostgreSQL: looks up the digests the in-memory names lack, in one
  // query, and keeps those found. Nothing to do on SQLite.
  Result<void> resolve(std::span<const Digest> digests) const;

  // True when the terms are in posting lists of our own (blob schema 4 on)
  // rather than FTS5; they are then read through postings::SqliteSegments
  // on the blob file's connections.
  bool has_postings() const;

 private:
  BlobStore() = default;
  void resolve_logged(std::span<const Digest> digests) const;

  // Before engine_, which refers to it.
  std::unique_ptr<BlobNames> names_;
  std::unique_ptr<BlobEngine> engine_;
};

}  // namespace korvo::backend
