// Code retrieval over the blob store: BM25 (SQLite FTS5) over identifier-aware
// terms, restricted to the blobs a client lists, and the formatting of the
// best snippets as retrieval text. Any request thread may call it; other
// services (prompt enhancer, agents) use search() to find relevant code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/blob_store.h"
#include "base/error.h"

namespace korvo::backend {

// One relevant piece of a file.
struct Hit {
  std::string path;        // the file's path, without any "#chunkKofN" suffix
  std::string blob_name;   // the blob it comes from
  int64_t start_line = 0;  // 1-based, in the original file, inclusive
  int64_t end_line = 0;    // inclusive
  std::string text;        // those lines, joined with "\n" ("\r" removed)
  double score = 0;        // higher is more relevant
};

// Output budget when the client gives none (max_output_length <= 0).
inline constexpr size_t kDefaultMaxOutputChars = 20000;

// Registers the SQL functions search() needs; pass it as the connection
// set-up of Database::open.
Result<void> register_retrieval_functions(Db& db);

// The blobs one request may see: a bitmap over blob row ids. Build it from
// names with BlobStore::find / find_all. Not thread-safe; one per request.
class BlobScope {
 public:
  void add(int64_t id);
  void remove(int64_t id);
  bool contains(int64_t id) const {
    if (id < 0) return false;
    size_t w = static_cast<size_t>(id) >> 6;
    return w < words_.size() && (words_[w] >> (id & 63) & 1);
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

 private:
  std::vector<uint64_t> words_;
  size_t count_ = 0;  // ids added, minus those removed
};

class RetrievalEngine {
 public:
  // When the terms together occur in more snippets than
  // `max_ranked_snippets`, the most common ones are left out of the query
  // for any of the terms: their inverse document frequency makes them count
  // for little, and in a large index a word like "request" is in tens of
  // thousands of snippets, which would crowd out the rarer terms' matches.
  // The rarest term always stays.
  static constexpr int64_t kDefaultMaxRankedSnippets = 25000;

  explicit RetrievalEngine(BlobStore& blobs,
                           int64_t max_ranked_snippets = kDefaultMaxRankedSnippets)
      : blobs_(blobs), max_ranked_snippets_(max_ranked_snippets) {}

  // The scope of the names in `allowed` minus those in `excluded`; unknown
  // names are ignored. Fails when the names cannot be looked up.
  Result<BlobScope> scope(std::span<const std::string> allowed,
                          std::span<const std::string> excluded = {}) const;

  // The best snippets for `query` among the blobs of `scope`, most relevant
  // first, at most `limit` of them. A query without usable terms or without
  // matches gives an empty list.
  Result<std::vector<Hit>> search(std::string_view query, const BlobScope& scope,
                                  size_t limit) const;
  // The same with the scope given by names.
  Result<std::vector<Hit>> search(std::string_view query, std::span<const std::string> allowed,
                                  size_t limit, std::span<const std::string> excluded = {}) const {
    auto in = scope(allowed, excluded);
    if (!in) return fail(in.error());
    return search(query, *in, limit);
  }

 private:
  BlobStore& blobs_;
  int64_t max_ranked_snippets_;
  // Snippets holding each term, valid while no blob is added (max_id).
  mutable std::mutex df_mu_;
  mutable std::unordered_map<std::string, int64_t> df_;
  mutable int64_t df_generation_ = -1;
};

// Retrieval text: each hit introduced by "Path: {path} (lines {a}-{b})",
// then its lines, hits separated by a blank line. At most `max_chars`
// characters (Unicode scalar values); a hit that does not fit whole is cut at
// a line end (its header then names the lines kept) or left out. No hits
// give "".
std::string format_retrieval(std::span<const Hit> hits, size_t max_chars);

}  // namespace korvo::backend
