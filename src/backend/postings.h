// Posting lists of korvo-backend's own term index: for each term the
// sorted ids of the snippets that hold it, kept as varint deltas, built in
// memory per upload on the request threads and written by the index thread
// as large segments, which it merges when they pile up. The lists are plain
// bytes in rows of (segment, term, bytes) beside a record per segment of
// (segment, first_id, last_id, bytes); the few statements that read and
// write them sit behind SegmentStore, so that building, merging and
// retrieval know nothing of the engine that keeps them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// Appends the list `part` (encode()'s output: its first id counted from 0)
// to `data`, a list whose last id is `last` (nothing yet when `data` is
// empty), and moves `last` to the last id of `part`. An error, leaving
// both unchanged, when `part` is malformed or does not start after `last`.
Result<void> append_list(std::string& data, uint64_t& last, std::string_view part);

// The ids in either list, once each, in order.
std::vector<uint64_t> unite(std::span<const uint64_t> a, std::span<const uint64_t> b);
// The ids in both lists, in order.
std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b);

// The first `limit` ids, in order, that are in any one of `lists` (or,
// with `all`, in every one) and that `keep` accepts (e.g. a listed blob):
// the retrieval's candidate queries, stopping at their first matches.
std::vector<uint64_t> first_matches(std::span<const std::vector<uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep);
std::vector<uint64_t> first_matches(std::span<const std::span<const uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep);
// How many ids of `list` `keep` accepts (a term's count in a listed set).
size_t count_kept(std::span<const uint64_t> list, const std::function<bool(uint64_t)>& keep);

// A term and its ids.
struct List {
  std::string term;
  std::vector<uint64_t> ids;
};
// Terms and their encoded lists, sorted by term.
using EncodedLists = std::vector<std::pair<std::string, std::string>>;

// Terms -> dense numbers from 0, in an open-addressing table over one
// buffer of term bytes: a lookup is a hash, one or two slots and one
// comparison, with no allocation per term. Each slot holds the length and
// first eight bytes of its term, so a term of up to eight bytes (most of
// them in code) is found without reading the buffer.
class TermTable {
 public:
  // The hash a term is looked up by.
  static uint32_t hash(std::string_view term);
  // The number of `term`, added when new (then `fresh` is set); `hash` is
  // hash(term).
  uint32_t intern(std::string_view term, uint32_t hash, bool& fresh);
  uint32_t intern(std::string_view term, bool& fresh) { return intern(term, hash(term), fresh); }
  // Starts loading the slot where the term of `hash` would be found, so
  // that an intern() soon after finds it in the cache: in a table of
  // millions of terms each lookup is otherwise a wait on memory.
  void prefetch(uint32_t hash) const;
  // The numbers of the terms in byte order of the terms.
  std::vector<uint32_t> sorted() const;
  std::string_view term(uint32_t number) const {
    return std::string_view(bytes_).substr(spans_[number].first, spans_[number].second);
  }
  size_t size() const { return spans_.size(); }
  // Room for `terms` terms of about eight bytes before the table grows.
  void reserve(size_t terms);
  void clear();

 private:
  struct Slot {
    uint64_t head = 0;    // the term's first eight bytes, zero-padded
    uint32_t hash = 0;    // high bits of the hash, low byte the length
    uint32_t number = 0;  // number + 1; 0 when empty
  };
  // Moves the slots into a table of `slots` (a power of two) of them.
  void rehash(size_t slots);
  void grow();
  std::string bytes_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset, size
  std::vector<Slot> slots_;                           // a power of two of them
};

// Term -> ids of one or more uploads, in memory. Ids must be added in
// increasing order per term (as blob ids are assigned); merge() takes a
// builder whose ids all come after this one's. The pairs are kept in two
// flat arrays in the order they came and grouped by term only when taken,
// so adding costs no allocation per term.
class Builder {
 public:
  void add(std::string_view term, uint64_t id);
  // Adds every term of a space-separated list to `id` (repeats once).
  void add_terms(std::string_view terms, uint64_t id);
  // The numbers of the terms of a space-separated list, for add_numbers():
  // terms that many ids share (a blob's path) are looked up once.
  std::vector<uint32_t> numbers(std::string_view terms);
  void add_numbers(std::span<const uint32_t> numbers, uint64_t id);
  void merge(Builder&& later);
  // Room for the terms of about `text_bytes` of text, so that the builder
  // seldom grows (and copies) while they are added.
  void reserve(size_t text_bytes);
  // Encoded lists by term, sorted by term; empties the builder.
  EncodedLists take_sorted();
  // The lists by stem (stem_terms: the terms FTS5's porter tokenizer makes),
  // the lists of terms with one stem united, sorted by stem; empties the
  // builder.
  Result<std::vector<List>> take_stemmed();
  size_t bytes() const { return bytes_; }
  bool empty() const { return per_term_.empty(); }

 private:
  struct PerTerm {
    uint64_t last = 0;   // the last id added
    uint32_t count = 0;  // ids added
  };
  uint32_t number(std::string_view term);
  void add_number(uint32_t number, uint64_t id);
  // Each term's ids, together by term number: term n's are
  // [starts[n], starts[n + 1]) of the result. Releases the pairs.
  std::vector<uint64_t> take_grouped(std::vector<size_t>& starts);
  void clear();
  TermTable terms_;
  std::vector<PerTerm> per_term_;      // by term number
  std::vector<uint32_t> added_terms_;  // the pairs, in the order added
  std::vector<uint64_t> added_ids_;
  size_t bytes_ = 0;  // rough memory held
};

// The lists of many uploads gathered into one segment, each upload's ids
// after the one's before.
class SegmentBuilder {
 public:
  Result<void> add(const EncodedLists& lists);
  // Adds one term's ids, strictly increasing and all after the ones the
  // term has here; an error, adding nothing, otherwise.
  Result<void> add(std::string_view term, std::span<const uint64_t> ids);
  // The same for each list, looking a few terms ahead; the first error, once
  // every valid list is added.
  Result<void> add(std::span<const List> lists);
  EncodedLists take_sorted();
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string data;
    uint64_t last = 0;
  };
  // The list of `term`, made empty when the term is new here.
  Entry& entry_of(std::string_view term, uint32_t hash);
  Result<void> add(std::string_view term, uint32_t hash, std::span<const uint64_t> ids);
  TermTable terms_;
  std::vector<Entry> lists_;  // by term number
  size_t bytes_ = 0;
};

struct SegmentInfo {
  int64_t segment = 0;
  uint64_t first_id = 0;
  uint64_t last_id = 0;
  int64_t bytes = 0;  // terms and lists
};

// What the index holds: every snippet of the blobs up to `indexed_id`.
struct Progress {
  int64_t indexed_id = 0;
  int64_t snippets = 0;
};

// A segment's lists in term order.
class SegmentCursor {
 public:
  virtual ~SegmentCursor() = default;
  // The next term and its list, valid until the next call; false at the end.
  virtual Result<bool> next(std::string_view& term, std::string_view& data) = 0;
};

// Where segments live. Used inside one transaction of its engine; one
// thread at a time.
class SegmentStore {
 public:
  virtual ~SegmentStore() = default;
  // Every segment, in the order of their ids.
  virtual Result<std::vector<SegmentInfo>> segments() = 0;
  virtual Result<void> add_list(int64_t segment, std::string_view term, std::string_view data) = 0;
  virtual Result<void> add_segment(const SegmentInfo& info) = 0;
  virtual Result<void> remove_segment(int64_t segment) = 0;
  virtual Result<std::unique_ptr<SegmentCursor>> open_segment(int64_t segment) = 0;
  // Calls `part` with the term's list in each segment that holds it, in
  // the order of their ids.
  virtual Result<void> read_term(std::string_view term,
                                 const std::function<Result<void>(std::string_view)>& part) = 0;
  virtual Result<Progress> progress() = 0;
  virtual Result<void> set_progress(const Progress& progress) = 0;
  // The number of a new segment; by default one above every stored one.
  // write_segment() gives an interleaved() store no segments.
  virtual Result<int64_t> new_segment_number(std::span<const SegmentInfo> segments);
  // Whether segments may overlap in ids (writers in several processes take
  // ids from one sequence at once); a term's list is then merged by id
  // rather than joined in segment order. Such a store numbers its segments
  // itself.
  virtual bool interleaved() const { return false; }
};

// A pack: the lists of consecutive terms as entries of (term length, term,
// list length, list), the lengths as varints. Stores keep a segment's lists
// in packs of a few kilobytes, keyed by their first term.
void append_pack_entry(std::string& pack, std::string_view term, std::string_view list);

// The entries of one pack, in order.
class PackReader {
 public:
  explicit PackReader(std::string_view data) : rest_(data) {}
  // The next entry; false at the end, an error when the pack is malformed.
  Result<bool> next(std::string_view& term, std::string_view& list);

 private:
  std::string_view rest_;
};

// How SQLite keeps a segment's lists. Rows: postings(segment, term, data),
// a row per term and segment. Packs: posting_packs(segment, first_term,
// data), a row per run of consecutive terms whose data holds entries of
// (term length, term, list length, list), the lengths as varints, packed up
// to a few kilobytes: a row per term made the B-tree work of writing a
// segment the index thread's largest cost. Both keyed by segment first, so
// a segment is written in key order. Changing either needs a new blob schema
// version.
enum class SqliteLayout { Rows, Packs };

// SQLite: the lists as `layout` keeps them; posting_segments;
// posting_progress.
class SqliteSegments final : public SegmentStore {
 public:
  explicit SqliteSegments(Db& db, SqliteLayout layout = SqliteLayout::Rows)
      : db_(db), layout_(layout) {}
  static Result<void> create_tables(Db& db, SqliteLayout layout = SqliteLayout::Rows);

  Result<std::vector<SegmentInfo>> segments() override;
  Result<void> add_list(int64_t segment, std::string_view term, std::string_view data) override;
  Result<void> add_segment(const SegmentInfo& info) override;
  Result<void> remove_segment(int64_t segment) override;
  Result<std::unique_ptr<SegmentCursor>> open_segment(int64_t segment) override;
  Result<void> read_term(std::string_view term,
                         const std::function<Result<void>(std::string_view)>& part) override;
  Result<Progress> progress() override;
  Result<void> set_progress(const Progress& progress) override;

 private:
  // Packs: writes the pack gathered so far.
  Result<void> end_pack();

  Db& db_;
  SqliteLayout layout_;
  std::optional<Stmt> insert_;
  std::optional<Stmt> read_;
  // Packs: the segment being written, its pack so far and the pack's first term.
  int64_t pending_segment_ = -1;
  std::string pack_;
  std::string pack_first_;
};

// Writes `lists` (sorted by term) as a new segment and returns its number.
// Ids must all be above those of every stored segment, unless the store is
// interleaved().
Result<int64_t> write_segment(SegmentStore& store, const EncodedLists& lists, uint64_t first_id,
                              uint64_t last_id);
// The same for lists held elsewhere: (term, encoded list) views.
using ListViews = std::vector<std::pair<std::string_view, std::string_view>>;
Result<int64_t> write_segment(SegmentStore& store, const ListViews& lists, uint64_t first_id,
                              uint64_t last_id);
// A term's ids over every segment, in order (segments that overlap merged
// by id).
Result<std::vector<uint64_t>> read_list(SegmentStore& store, std::string_view term);
// Replaces neighbouring segments (as segments() gives them) by one; lists
// of overlapping segments are merged by id.
Result<void> merge_segments(SegmentStore& store, std::span<const SegmentInfo> run);
// Which neighbouring segments to merge when there are more than `most`:
// the `run` neighbours (at least two) with the fewest bytes together, as
// [begin, end) into `segments`; nullopt when they are few enough.
std::optional<std::pair<size_t, size_t>> choose_merge(std::span<const SegmentInfo> segments,
                                                      size_t most, size_t run);

}  // namespace korvo::backend::postings
