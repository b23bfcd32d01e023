// Posting lists of korvo-backend's own term index: for each term the
// sorted ids of the snippets that hold it, kept as varint deltas, built in
// memory per upload on the request threads and merged into large segments
// by the index thread. Plain bytes, so a segment can live in any table of
// (term, segment, data) rows.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/db.h"
#include "base/error.h"

namespace korvo::backend::postings {

// Appends strictly increasing ids as varint deltas (the first from 0).
// Returns false, appending nothing, when they are not strictly increasing.
bool encode(std::span<const uint64_t> ids, std::string& out);

// The ids of encode()'s output; an error for truncated or overlong data or
// ids that overflow.
Result<std::vector<uint64_t>> decode(std::string_view data);

// The ids in either list, once each, in order.
std::vector<uint64_t> unite(std::span<const uint64_t> a, std::span<const uint64_t> b);
// The ids in both lists, in order.
std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b);

// The first `limit` ids, in order, that are in any one of `lists` (or,
// with `all`, in every one) and that `keep` accepts (e.g. a listed blob):
// the retrieval's candidate queries, stopping at their first matches.
std::vector<uint64_t> first_matches(std::span<const std::vector<uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep);
// How many ids of `list` `keep` accepts (a term's count in a listed set).
size_t count_kept(std::span<const uint64_t> list, const std::function<bool(uint64_t)>& keep);

// Term -> ids of one or more uploads, in memory. Ids must be added in
// increasing order per term (as blob ids are assigned); merge() takes a
// builder whose ids all come after this one's.
class Builder {
 public:
  void add(std::string_view term, uint64_t id);
  // Adds every term of a space-separated list to `id` (repeats once).
  void add_terms(std::string_view terms, uint64_t id);
  void merge(Builder&& later);
  // Encoded lists by term, sorted by term; empties the builder.
  std::vector<std::pair<std::string, std::string>> take_sorted();
  size_t bytes() const { return bytes_; }
  bool empty() const { return lists_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<uint64_t>, Hash, std::equal_to<>> lists_;
  size_t bytes_ = 0;  // rough memory held
};

// Storage: segments of lists in plain tables, each segment covering ids
// after those of every segment before it, so that a term's whole list is
// its segments' lists one after the other.
//   postings(segment INTEGER, term TEXT, data BLOB)  -- one row per segment and term
//   posting_segments(segment INTEGER, first_id INTEGER, last_id INTEGER, bytes INTEGER)
Result<void> create_tables(Db& db);
// Writes `lists` (as take_sorted() gives them) as a new segment and returns
// its number. Ids must all be above those of every stored segment.
Result<int64_t> write_segment(Db& db, const std::vector<std::pair<std::string, std::string>>& lists,
                              uint64_t first_id, uint64_t last_id);
// A term's ids over every segment, in order.
Result<std::vector<uint64_t>> read_list(Db& db, std::string_view term);
// Replaces the segments from `first` to `last` (numbers, inclusive) by one;
// a no-op when fewer than two are in that range.
Result<void> merge_segments(Db& db, int64_t first, int64_t last);

}  // namespace korvo::backend::postings
