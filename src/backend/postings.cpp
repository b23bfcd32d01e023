/*
 * Builds, stores, reads and merges posting lists: for each term, a strictly increasing list of
 * snippet ids, encoded as varint deltas. Builder collects (term, id) pairs in a TermTable while
 * text is indexed, then groups them into one list per term, sorted by term or merged by stem.
 * SegmentBuilder appends encoded lists per term across batches, as long as each batch's ids start
 * after the ones before. write_segment stores a set of lists as a numbered segment with its id
 * range in a SegmentStore, and SqliteSegments stores them in SQLite, either one row per term or
 * packed into rows of about 4000 bytes. read_list joins a term's parts from every segment,
 * merge_segments folds a run of segments into one, and choose_merge picks that run.
 */
#include "backend/postings.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "backend/terms.h"

namespace korvo::backend::postings {

// Appends to `out` without clearing it; returns false and appends nothing when the ids are not
// strictly increasing, since the check runs before any byte is written. An empty span appends
// nothing and returns true.
bool encode(std::span<const uint64_t> ids, std::string& out) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  uint64_t previous = 0;
  for (uint64_t id : ids) {
    // The first delta is the id itself. Example: ids 3, 200 give deltas 3 and 197; 197 is written
    // as 0xC5 (its low seven bits with the continuation bit set) and then 0x01.
    uint64_t delta = id - previous;
    previous = id;
    while (delta >= 0x80) {
      out += static_cast<char>((delta & 0x7F) | 0x80);
      delta >>= 7;
    }
    out += static_cast<char>(delta);
  }
  return true;
}

// Inverse of encode. Example: the bytes 0x05 0x03 decode to the ids 5 and 8. Any malformed input
// fails, and no partial list is returned.
Result<std::vector<uint64_t>> decode(std::string_view data) {
  std::vector<uint64_t> ids;
  uint64_t previous = 0;
  size_t i = 0;
  while (i < data.size()) {
    uint64_t delta = 0;
    int shift = 0;
    for (;;) {
      if (i == data.size()) return fail("posting list: truncated number");
      auto byte = static_cast<uint8_t>(data[i++]);
      // The tenth byte holds only bit 63, so anything above 1 there (the continuation bit
      // included) would lose bits.
      if (shift == 63 && byte > 1) return fail("posting list: number too large");
      delta |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
      shift += 7;
      if (shift > 63) return fail("posting list: number too long");
    }
    // A zero delta is allowed only as the first number, which is then the id 0.
    if (delta == 0 && !ids.empty()) return fail("posting list: ids not increasing");
    // Rejects a sum that would wrap past UINT64_MAX.
    if (delta > UINT64_MAX - previous) return fail("posting list: id too large");
    previous += delta;
    ids.push_back(previous);
  }
  return ids;
}

// Both inputs must be sorted ascending; an id present in both appears once in the result.
std::vector<uint64_t> unite(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Both inputs must be sorted ascending for std::set_intersection.
std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Builds span views over the vectors and forwards them to the span overload; the vectors must
// outlive the call.
std::vector<uint64_t> first_matches(std::span<const std::vector<uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep) {
  std::vector<std::span<const uint64_t>> spans(lists.begin(), lists.end());
  return first_matches(std::span<const std::span<const uint64_t>>(spans), all, limit, keep);
}

// Returns, in ascending order, up to `limit` ids that pass `keep` and are in every list (`all`) or
// in any list. Every list must be sorted ascending. `keep` is called only on candidates, in
// ascending order, and stops being called once the limit is reached.
std::vector<uint64_t> first_matches(std::span<const std::span<const uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep) {
  std::vector<uint64_t> out;
  if (lists.empty() || limit == 0) return out;
  // One cursor per list. The cursors only move forward, which holds because the candidate ids
  // arrive in increasing order.
  std::vector<size_t> at(lists.size(), 0);
  if (all) {
    // Driven by the shortest list; the others are searched forward.
    size_t shortest = 0;
    for (size_t i = 1; i < lists.size(); ++i)
      if (lists[i].size() < lists[shortest].size()) shortest = i;
    for (uint64_t id : lists[shortest]) {
      bool everywhere = true;
      for (size_t i = 0; i < lists.size() && everywhere; ++i) {
        if (i == shortest) continue;
        const auto& l = lists[i];
        // Searches only from the cursor onward. Example: lists {2,5,9} and {1,2,3,4,5,6,7,8,9,10}
        // with id 5 start the search after the position found for 2.
        at[i] = static_cast<size_t>(std::lower_bound(l.begin() + at[i], l.end(), id) - l.begin());
        everywhere = at[i] < l.size() && l[at[i]] == id;
      }
      if (everywhere && keep(id)) {
        out.push_back(id);
        if (out.size() == limit) break;
      }
    }
    return out;
  }
  // Any: the smallest id not yet taken among the lists' heads, each once.
  for (;;) {
    // Each pass scans every list's head for the minimum, so each id costs one pass over the lists.
    uint64_t next = UINT64_MAX;
    bool found = false;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (at[i] < lists[i].size() && (!found || lists[i][at[i]] < next)) {
        next = lists[i][at[i]];
        found = true;
      }
    }
    if (!found) return out;
    // Advances every list whose head equals `next`, so an id found in several lists is produced
    // once. Rejected ids are consumed as well.
    for (size_t i = 0; i < lists.size(); ++i)
      if (at[i] < lists[i].size() && lists[i][at[i]] == next) ++at[i];
    if (keep(next)) {
      out.push_back(next);
      if (out.size() == limit) return out;
    }
  }
}

size_t count_kept(std::span<const uint64_t> list, const std::function<bool(uint64_t)>& keep) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), keep));
}

namespace {

// The first eight bytes of a term, zero-padded.
uint64_t head_of(std::string_view s) {
  uint64_t w = 0;
  std::memcpy(&w, s.data(), std::min<size_t>(s.size(), 8));
  return w;
}

// A fast hash of a short term, eight bytes at a time; `head` is head_of(s).
uint32_t hash_term(std::string_view s, uint64_t head) {
  // The length is mixed in first, so terms that differ only by trailing zero bytes hash
  // differently. Full eight-byte words go through the loop.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  if (s.size() >= 8) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    // For terms of eight bytes or more, `head` is replaced by the zero-padded tail after the last
    // full word, which may be empty.
    head = 0;
    std::memcpy(&head, s.data() + i, s.size() - i);
  }
  h = (h ^ head) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  h *= 0x9E3779B97F4A7C15ull;
  // Only the high 32 bits are kept. intern uses bits 8 and up as the slot index and bits 24 to 31
  // as part of the tag.
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

uint32_t TermTable::hash(std::string_view term) { return hash_term(term, head_of(term)); }

// Open addressing with linear probing. A slot's number is the term's index plus one, so zero marks
// an empty slot. Returns the term's index and sets `fresh` when the term was just added.
uint32_t TermTable::intern(std::string_view term, uint32_t hash, bool& fresh) {
  // Keeps at most half of the slots full, so probes stay short and the loop always reaches an
  // empty slot. An empty table (after clear) grows to 1024 slots here.
  if ((spans_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t head = head_of(term);
  // The slot keeps the hash's high bits and the term's length (up to 255).
  const uint32_t tag =
      (hash & 0xFFFFFF00u) | static_cast<uint32_t>(std::min<size_t>(term.size(), 255));
  // The slot count is a power of two, so masking wraps the index.
  const size_t mask = slots_.size() - 1;
  for (size_t i = (hash >> 8) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.number == 0) {
      fresh = true;
      slot.head = head;
      slot.hash = tag;
      slot.number = static_cast<uint32_t>(spans_.size() + 1);
      spans_.emplace_back(static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(term.size()));
      bytes_.append(term);
      return slot.number - 1;
    }
    // Stored tags keep the hash's high bits, and rehash relies on this to place slots without the
    // terms.
    if (slot.hash != tag || slot.head != head) continue;
    // The same length and first eight bytes: equal when that is all of it.
    if (term.size() <= 8 || this->term(slot.number - 1) == term) {
      fresh = false;
      return slot.number - 1;
    }
  }
}

// Touches the slot intern would probe first, so it can be in cache by the time that lookup runs.
void TermTable::prefetch(uint32_t hash) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[(hash >> 8) & (slots_.size() - 1)]);
}

std::vector<uint32_t> TermTable::sorted() const {
  // Sorted by the first eight bytes (zero-padded) as a big-endian number,
  // which orders as the bytes do, the terms compared whole only where those
  // are equal: most comparisons then touch neither the term bytes nor their
  // spans.
  struct Key {
    uint64_t head;
    uint32_t number;
  };
  std::vector<Key> keys(spans_.size());
  for (uint32_t n = 0; n < keys.size(); ++n) {
    // Byte-swapping makes the first byte the most significant, so comparing the integers matches
    // comparing the bytes.
    keys[n] = {__builtin_bswap64(head_of(term(n))), n};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    // A tie on the head falls back to a full comparison. Example: "ab" and "ab\0" have equal
    // heads, and the shorter sorts first.
    return term(a.number) < term(b.number);
  });
  std::vector<uint32_t> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out[i] = keys[i].number;
  return out;
}

// Doubles the slot count, starting at 1024, so the count stays a power of two.
void TermTable::grow() { rehash(std::max<size_t>(1024, slots_.size() * 2)); }

void TermTable::reserve(size_t terms) {
  // The smallest power of two from 1024 up that is at least twice `terms`. Example: 3000 terms
  // give 8192 slots. The table is never shrunk here.
  size_t slots = 1024;
  while (slots < 2 * terms) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
  spans_.reserve(terms);
  bytes_.reserve(terms * 8);
}

// Re-places each occupied slot using the hash bits kept in its tag, without reading the term
// bytes. The new table must have more slots than there are terms.
void TermTable::rehash(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.number == 0) continue;
    size_t i = (s.hash >> 8) & mask;
    while (slots_[i].number != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Releases nothing beyond the contents. The next intern starts the table over at 1024 slots.
void TermTable::clear() {
  bytes_.clear();
  spans_.clear();
  slots_.clear();
}

// A term seen for the first time gets a fresh PerTerm, so per_term_ stays indexed by term number.
uint32_t Builder::number(std::string_view term) {
  bool fresh = false;
  uint32_t n = terms_.intern(term, fresh);
  if (fresh) {
    per_term_.emplace_back();
    // A rough memory estimate: the term's bytes plus a fixed 48 bytes of bookkeeping.
    bytes_ += term.size() + 48;
  }
  return n;
}

// The ids for a term must be added in non-decreasing order. An id at or below the term's last one
// is dropped, so a term repeated within one snippet is stored once.
void Builder::add_number(uint32_t number, uint64_t id) {
  PerTerm& t = per_term_[number];
  if (t.count > 0 && t.last >= id) return;  // a repeat within one snippet
  t.last = id;
  ++t.count;
  added_terms_.push_back(number);
  added_ids_.push_back(id);
  // Each kept pair costs one term number and one id in the parallel arrays.
  bytes_ += sizeof(uint32_t) + sizeof(uint64_t);
}

void Builder::add(std::string_view term, uint64_t id) { add_number(number(term), id); }

namespace {

// Splits on single spaces. Empty pieces from runs of spaces are skipped, so "a  b" yields "a" and
// "b".
template <typename Fn>
void each_term(std::string_view terms, Fn&& fn) {
  while (!terms.empty()) {
    size_t space = terms.find(' ');
    std::string_view term = terms.substr(0, space);
    if (!term.empty()) fn(term);
    terms.remove_prefix(space == std::string_view::npos ? terms.size() : space + 1);
  }
}

}  // namespace

void Builder::add_terms(std::string_view terms, uint64_t id) {
  each_term(terms, [&](std::string_view term) { add(term, id); });
}

std::vector<uint32_t> Builder::numbers(std::string_view terms) {
  std::vector<uint32_t> out;
  each_term(terms, [&](std::string_view term) { out.push_back(number(term)); });
  return out;
}

void Builder::add_numbers(std::span<const uint32_t> numbers, uint64_t id) {
  for (uint32_t n : numbers) add_number(n, id);
}

// Maps each of `later`'s term numbers to one in this table, then replays its pairs in their
// original order. `later` is left empty.
void Builder::merge(Builder&& later) {
  std::vector<uint32_t> mine(later.per_term_.size());
  for (uint32_t n = 0; n < mine.size(); ++n) mine[n] = number(later.terms_.term(n));
  // Ids of `later` at or below one of ours for the term are dropped, as add() drops them.
  for (size_t i = 0; i < later.added_ids_.size(); ++i)
    add_number(mine[later.added_terms_[i]], later.added_ids_[i]);
  later.clear();
}

void Builder::reserve(size_t text_bytes) {
  // Code has about a distinct (term, snippet) pair per ten bytes and a
  // distinct term per hundred (measured on the kernel's drivers); what the
  // arrays do not reach is never touched.
  const size_t pairs = text_bytes / 8, terms = text_bytes / 64;
  // Example: 1 MB of text reserves 131072 pairs and 16384 terms.
  added_terms_.reserve(added_terms_.size() + pairs);
  added_ids_.reserve(added_ids_.size() + pairs);
  per_term_.reserve(terms);
  terms_.reserve(terms);
}

void Builder::clear() {
  terms_.clear();
  per_term_.clear();
  added_terms_.clear();
  added_ids_.clear();
  bytes_ = 0;
}

// A counting sort by term. Example: counts 2 and 1 give starts 0, 2, 3, and term n's ids are
// ids[starts[n], starts[n+1]). Leaves terms_ and per_term_ for the caller to read and then clear.
std::vector<uint64_t> Builder::take_grouped(std::vector<size_t>& starts) {
  starts.assign(per_term_.size() + 1, 0);
  for (uint32_t n = 0; n < per_term_.size(); ++n) starts[n + 1] = starts[n] + per_term_[n].count;
  // The write position for each term, starting at its start.
  std::vector<size_t> at(starts.begin(), starts.end() - 1);
  std::vector<uint64_t> ids(added_ids_.size());
  // In the order added, so each term's ids stay increasing.
  for (size_t i = 0; i < added_ids_.size(); ++i) ids[at[added_terms_[i]]++] = added_ids_[i];
  // The pairs are no longer needed: their memory goes before the lists are built.
  std::vector<uint32_t>().swap(added_terms_);
  // Swapping with empty vectors frees their memory, which clear() would keep.
  std::vector<uint64_t>().swap(added_ids_);
  return ids;
}

// Returns one encoded list per term, sorted by term, and leaves the builder empty.
EncodedLists Builder::take_sorted() {
  std::vector<size_t> starts;
  const std::vector<uint64_t> ids = take_grouped(starts);
  EncodedLists out;
  out.reserve(per_term_.size());
  for (uint32_t n = 0; n < per_term_.size(); ++n) {
    std::string data;
    // Each term's ids are strictly increasing, because add_number dropped repeats and lower ids.
    encode(std::span(ids).subspan(starts[n], starts[n + 1] - starts[n]), data);
    out.emplace_back(std::string(terms_.term(n)), std::move(data));
  }
  std::sort(out.begin(), out.end());
  clear();
  return out;
}

// Groups the terms by stem. Terms sharing a stem get one list, the union of their ids. Fails,
// leaving the builder as it was, when stemming fails.
Result<std::vector<List>> Builder::take_stemmed() {
  std::vector<std::string_view> terms;
  terms.reserve(per_term_.size());
  for (uint32_t n = 0; n < per_term_.size(); ++n) terms.push_back(terms_.term(n));
  auto stems = stem_terms(terms);
  if (!stems) return fail(stems.error());
  std::vector<uint32_t> order(terms.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting an index array keeps terms and stems where they are. Equal stems end up adjacent, and
  // their order among themselves does not matter because their lists are united.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return (*stems)[a] < (*stems)[b]; });
  std::vector<size_t> starts;
  const std::vector<uint64_t> all = take_grouped(starts);
  std::vector<List> out;
  out.reserve(order.size());
  for (uint32_t i : order) {
    auto ids = std::span(all).subspan(starts[i], starts[i + 1] - starts[i]);
    if (!out.empty() && out.back().term == (*stems)[i]) {
      out.back().ids = unite(out.back().ids, ids);  // "parse" and "parsing": one stem
    } else {
      out.push_back({std::move((*stems)[i]), std::vector<uint64_t>(ids.begin(), ids.end())});
    }
  }
  // Resets the table and counters. take_grouped has already released the pair arrays.
  clear();
  return out;
}

namespace {

// Reads one varint at `i`; false when truncated or too long.
bool read_number(std::string_view data, size_t& i, uint64_t& value) {
  // Reads at most ten bytes. The tenth may only be 0 or 1, which is bit 63. On failure `i` may
  // have moved past bytes already read.
  value = 0;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (i == data.size()) return false;
    auto byte = static_cast<uint8_t>(data[i++]);
    if (shift == 63 && byte > 1) return false;
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

void write_number(uint64_t value, std::string& out) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

}  // namespace

// Appends the encoded list `part` to `data`, whose last id is `last`. Only the first number is
// re-encoded, as a delta from `last`. Example: with last 10 and part 12, 15 (bytes 12, 3), it
// writes 2 and then copies 3, and last becomes 15. Every check runs before anything is written, so
// a failure leaves `data` and `last` unchanged.
Result<void> append_list(std::string& data, uint64_t& last, std::string_view part) {
  if (part.empty()) return {};
  // The last id of `part`, checking it on the way; its bytes after the
  // first number are deltas that stay as they are.
  size_t i = 0;
  uint64_t first = 0;
  if (!read_number(part, i, first)) return fail("posting list: truncated number");
  size_t rest = i;
  uint64_t id = first;
  while (i < part.size()) {
    uint64_t delta = 0;
    if (!read_number(part, i, delta)) return fail("posting list: truncated number");
    if (delta == 0) return fail("posting list: ids not increasing");
    if (delta > UINT64_MAX - id) return fail("posting list: id too large");
    id += delta;
  }
  // An empty `data` accepts any first id and writes it as is.
  if (!data.empty() && first <= last) return fail("posting list: segments overlap");
  write_number(data.empty() ? first : first - last, data);
  data.append(part.substr(rest));
  last = id;
  return {};
}

// Creates an empty entry for a new term. Entries whose data stays empty are skipped by
// take_sorted.
SegmentBuilder::Entry& SegmentBuilder::entry_of(std::string_view term, uint32_t hash) {
  bool fresh = false;
  const uint32_t n = terms_.intern(term, hash, fresh);
  if (fresh) {
    lists_.emplace_back();
    bytes_ += term.size() + 48;
  }
  return lists_[n];
}

// Stops at the first bad list. Lists before it have already been appended.
Result<void> SegmentBuilder::add(const EncodedLists& lists) {
  for (const auto& [term, data] : lists) {
    Entry& entry = entry_of(term, TermTable::hash(term));
    size_t before = entry.data.size();
    if (auto r = append_list(entry.data, entry.last, data); !r) {
      return fail(r.error().wrap("term " + term));
    }
    bytes_ += entry.data.size() - before;
  }
  return {};
}

Result<void> SegmentBuilder::add(std::string_view term, std::span<const uint64_t> ids) {
  return add(term, TermTable::hash(term), ids);
}

// Encodes the ids as deltas onto the term's entry. The id check runs before the lookup, so a
// malformed list adds no entry.
Result<void> SegmentBuilder::add(std::string_view term, uint32_t hash,
                                 std::span<const uint64_t> ids) {
  if (ids.empty()) return {};
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return fail("term " + std::string(term) + ": ids not increasing");
  }
  Entry& entry = entry_of(term, hash);
  // A new batch must start after the last id already held for the term.
  if (!entry.data.empty() && ids.front() <= entry.last) {
    return fail("term " + std::string(term) + ": posting list: segments overlap");
  }
  const size_t before = entry.data.size();
  uint64_t previous = entry.data.empty() ? 0 : entry.last;
  for (uint64_t id : ids) {
    write_number(id - previous, entry.data);
    previous = id;
  }
  entry.last = previous;
  bytes_ += entry.data.size() - before;
  return {};
}

// Hashes are computed up to eight lists ahead and kept in a ring of eight. Each slot is
// prefetched, then reused by the lookup. A bad list does not stop the rest, and the first error is
// returned at the end.
Result<void> SegmentBuilder::add(std::span<const List> lists) {
  // Each term hashed once: for the slot loaded ahead and for its lookup.
  constexpr size_t kAhead = 8;
  uint32_t hashes[kAhead];
  for (size_t i = 0; i < kAhead && i < lists.size(); ++i) {
    hashes[i] = TermTable::hash(lists[i].term);
    terms_.prefetch(hashes[i]);
  }
  std::optional<Error> first_error;
  for (size_t i = 0; i < lists.size(); ++i) {
    // Slot i % 8 was filled with list i's hash eight steps earlier, or in the priming loop.
    const uint32_t hash = hashes[i % kAhead];
    if (i + kAhead < lists.size()) {
      hashes[i % kAhead] = TermTable::hash(lists[i + kAhead].term);
      terms_.prefetch(hashes[i % kAhead]);
    }
    if (auto r = add(lists[i].term, hash, lists[i].ids); !r && !first_error) {
      first_error = r.error();
    }
  }
  if (first_error) return fail(*first_error);
  return {};
}

// Returns the non-empty lists in byte order of their terms, then empties the builder.
EncodedLists SegmentBuilder::take_sorted() {
  EncodedLists out;
  out.reserve(lists_.size());
  for (uint32_t n : terms_.sorted()) {
    if (lists_[n].data.empty()) continue;
    out.emplace_back(std::string(terms_.term(n)), std::move(lists_[n].data));
  }
  terms_.clear();
  lists_.clear();
  bytes_ = 0;
  return out;
}

// ---- SQLite ----

namespace {

// Packs: the bytes of entries gathered before a row is written. A larger
// row spills into an overflow page, which SQLite fills whole.
constexpr size_t kPackBytes = 4000;

}  // namespace

// An entry is the term's length varint, the term, the list's length varint, and the list.
void append_pack_entry(std::string& pack, std::string_view term, std::string_view list) {
  write_number(term.size(), pack);
  pack += term;
  write_number(list.size(), pack);
  pack += list;
}

Result<bool> PackReader::next(std::string_view& term, std::string_view& list) {
  if (rest_.empty()) return false;
  auto take = [&](std::string_view& out) {
    size_t i = 0;
    uint64_t n = 0;
    // Rejects a length varint that is unreadable or longer than the bytes left.
    if (!read_number(rest_, i, n) || rest_.size() - i < n) return false;
    out = rest_.substr(i, n);
    rest_.remove_prefix(i + n);
    return true;
  };
  if (!take(term) || !take(list)) return fail("a malformed posting pack");
  return true;
}

// Creates the lists table for the chosen layout and the shared bookkeeping tables. The IF NOT
// EXISTS clauses and the guarded insert let it run again on an existing database.
Result<void> SqliteSegments::create_tables(Db& db, SqliteLayout layout) {
  const char* lists = layout == SqliteLayout::Packs ? R"sql(
CREATE TABLE IF NOT EXISTS posting_packs(
  segment INTEGER NOT NULL,
  first_term TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(segment, first_term)
) WITHOUT ROWID;
)sql"
                                                    : R"sql(
CREATE TABLE IF NOT EXISTS postings(
  segment INTEGER NOT NULL,
  term TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(segment, term)
) WITHOUT ROWID;
)sql";
  if (auto r = db.exec(lists); !r) return r;
  // posting_progress holds a single row, inserted only when the table is empty.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS posting_segments(
  segment INTEGER PRIMARY KEY,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS posting_progress(indexed_id INTEGER NOT NULL, snippets INTEGER NOT NULL);
INSERT INTO posting_progress SELECT 0, 0 WHERE NOT EXISTS (SELECT 1 FROM posting_progress);
)sql");
}

// Returns the segments in first_id order, the order read_term visits them.
Result<std::vector<SegmentInfo>> SqliteSegments::segments() {
  auto stmt = db_.prepare(
      "SELECT segment, first_id, last_id, bytes FROM posting_segments ORDER BY first_id");
  if (!stmt) return fail(stmt.error());
  std::vector<SegmentInfo> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.push_back({stmt->column_int64(0), static_cast<uint64_t>(stmt->column_int64(1)),
                   static_cast<uint64_t>(stmt->column_int64(2)), stmt->column_int64(3)});
  }
}

// In the Packs layout, lists must arrive in term order, because readers find a term by each pack's
// first term. A call for a different segment starts a new pack.
Result<void> SqliteSegments::add_list(int64_t segment, std::string_view term,
                                      std::string_view data) {
  if (layout_ == SqliteLayout::Packs) {
    // Gathered as they come (in term order); a pack is written once full,
    // the last by add_segment().
    if (segment != pending_segment_) {
      pack_.clear();
      pending_segment_ = segment;
    }
    // Twenty bytes covers the two length varints, at most ten bytes each.
    const size_t entry = 20 + term.size() + data.size();
    // A pack that is still empty always takes the entry, so one larger than kPackBytes gets a pack
    // of its own.
    if (!pack_.empty() && pack_.size() + entry > kPackBytes) {
      if (auto r = end_pack(); !r) return r;
    }
    if (pack_.empty()) pack_first_ = term;
    append_pack_entry(pack_, term, data);
    return {};
  }
  // The statement is prepared once and reused for each later list.
  if (!insert_) {
    auto stmt = db_.prepare("INSERT INTO postings(segment, term, data) VALUES(?1, ?2, ?3)");
    if (!stmt) return fail(stmt.error());
    insert_ = std::move(*stmt);
  }
  insert_->reset();
  insert_->bind(1, segment).bind_view(2, term).bind_blob_view(3, data);
  return insert_->run();
}

// Writes pack_ under its first term and empties it, even when the insert fails.
Result<void> SqliteSegments::end_pack() {
  if (!insert_) {
    auto stmt =
        db_.prepare("INSERT INTO posting_packs(segment, first_term, data) VALUES(?1, ?2, ?3)");
    if (!stmt) return fail(stmt.error());
    insert_ = std::move(*stmt);
  }
  insert_->reset();
  insert_->bind(1, pending_segment_).bind_view(2, pack_first_).bind_blob_view(3, pack_);
  auto r = insert_->run();
  pack_.clear();
  return r;
}

// Writes the segment's last pack before recording the segment, then forgets the pending segment. A
// failed write is reported only after that state is reset.
Result<void> SqliteSegments::add_segment(const SegmentInfo& info) {
  if (layout_ == SqliteLayout::Packs && info.segment == pending_segment_) {
    Result<void> ended = pack_.empty() ? Result<void>() : end_pack();
    pending_segment_ = -1;
    pack_.clear();
    if (!ended) return ended;
  }
  auto stmt = db_.prepare("INSERT INTO posting_segments VALUES(?1, ?2, ?3, ?4)");
  if (!stmt) return fail(stmt.error());
  return stmt->bind(1, info.segment)
      .bind(2, static_cast<int64_t>(info.first_id))
      .bind(3, static_cast<int64_t>(info.last_id))
      .bind(4, info.bytes)
      .run();
}

Result<void> SqliteSegments::remove_segment(int64_t segment) {
  const char* lists = layout_ == SqliteLayout::Packs
                          ? "DELETE FROM posting_packs WHERE segment = ?1"
                          : "DELETE FROM postings WHERE segment = ?1";
  // Deletes the lists first and the segment's row second.
  for (const char* sql : {lists, "DELETE FROM posting_segments WHERE segment = ?1"}) {
    auto stmt = db_.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = stmt->bind(1, segment).run(); !r) return r;
  }
  return {};
}

namespace {

class SqliteCursor final : public SegmentCursor {
 public:
  explicit SqliteCursor(Stmt stmt) : stmt_(std::move(stmt)) {}
  Result<bool> next(std::string_view& term, std::string_view& data) override {
    auto row = stmt_.step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    term = stmt_.column_text_view(0);
    data = stmt_.column_text_view(1);
    return true;
  }

 private:
  Stmt stmt_;
};

// A segment's packs in term order, entry by entry.
class SqlitePackCursor final : public SegmentCursor {
 public:
  explicit SqlitePackCursor(Stmt stmt) : stmt_(std::move(stmt)) {}
  // Term and data are columns 0 and 1 of the current row, ordered by term.
  Result<bool> next(std::string_view& term, std::string_view& data) override {
    for (;;) {
      auto entry = pack_.next(term, data);
      if (!entry) return fail(entry.error());
      if (*entry) return true;
      auto row = stmt_.step();
      if (!row) return fail(row.error());
      if (!*row) return false;
      // Moves to the next pack row. pack_ starts empty, so the first call steps to the first row.
      pack_ = PackReader(stmt_.column_text_view(0));
    }
  }

 private:
  Stmt stmt_;
  PackReader pack_{std::string_view()};
};

}  // namespace

// Both cursors return the segment's terms in ascending order, which merge_segments' merge by term
// relies on.
Result<std::unique_ptr<SegmentCursor>> SqliteSegments::open_segment(int64_t segment) {
  if (layout_ == SqliteLayout::Packs) {
    auto stmt =
        db_.prepare("SELECT data FROM posting_packs WHERE segment = ?1 ORDER BY first_term");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, segment);
    return std::unique_ptr<SegmentCursor>(new SqlitePackCursor(std::move(*stmt)));
  }
  auto stmt = db_.prepare("SELECT term, data FROM postings WHERE segment = ?1 ORDER BY term");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, segment);
  return std::unique_ptr<SegmentCursor>(new SqliteCursor(std::move(*stmt)));
}

// Calls `part` once for each segment that holds the term, in first_id order, and stops at the
// first error `part` returns.
Result<void> SqliteSegments::read_term(std::string_view term,
                                       const std::function<Result<void>(std::string_view)>& part) {
  if (!read_) {
    // Rows: one probe per segment; the table is keyed by segment first
    // (CROSS JOIN keeps SQLite from scanning every row of postings for the
    // term instead). Packs: per segment the pack that would hold the term,
    // the one with the greatest first term not after it.
    auto stmt = db_.prepare(
        layout_ == SqliteLayout::Packs
            ? "SELECT s.segment, (SELECT p.data FROM posting_packs p WHERE p.segment = s.segment "
              "AND p.first_term <= ?1 ORDER BY p.first_term DESC LIMIT 1) "
              "FROM posting_segments s ORDER BY s.first_id"
            : "SELECT p.data FROM posting_segments s CROSS JOIN postings p ON p.segment = "
              "s.segment AND p.term = ?1 ORDER BY s.first_id");
    if (!stmt) return fail(stmt.error());
    read_ = std::move(*stmt);
  }
  // The statement is prepared once, then reset and rebound for each term.
  read_->reset();
  read_->bind_view(1, term);
  for (;;) {
    auto row = read_->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if (layout_ == SqliteLayout::Rows) {
      if (auto r = part(read_->column_text_view(0)); !r) return r;
      continue;
    }
    PackReader pack(read_->column_text_view(1));
    std::string_view t, list;
    for (;;) {
      auto entry = pack.next(t, list);
      if (!entry) {
        return fail(
            entry.error().wrap("reading segment " + std::to_string(read_->column_int64(0))));
      }
      // Entries are in term order, so once past `term` the pack cannot contain it.
      if (!*entry || t > term) break;
      if (t == term) {
        if (auto r = part(list); !r) return r;
        break;
      }
    }
  }
}

Result<Progress> SqliteSegments::progress() {
  auto stmt = db_.prepare("SELECT indexed_id, snippets FROM posting_progress");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // With no progress row, returns a default Progress.
  if (!*row) return Progress{};
  return Progress{stmt->column_int64(0), stmt->column_int64(1)};
}

Result<void> SqliteSegments::set_progress(const Progress& progress) {
  auto stmt = db_.prepare("UPDATE posting_progress SET indexed_id = ?1, snippets = ?2");
  if (!stmt) return fail(stmt.error());
  return stmt->bind(1, progress.indexed_id).bind(2, progress.snippets).run();
}

// ---- On any store ----

Result<int64_t> SegmentStore::new_segment_number(std::span<const SegmentInfo> segments) {
  // One more than the greatest number in `segments`, and 1 when there are none.
  int64_t n = 0;
  for (const auto& s : segments) n = std::max(n, s.segment);
  return n + 1;
}

namespace {

// Joins list parts as they come, each after the one before; once a part
// does not follow (segments that overlap), merges by id instead.
class ListJoiner {
 public:
  // Tries a plain append first. When that fails (for example, the segments overlap), decodes what
  // has been joined so far and unites each later part with it. Example: 5, 9 then 3, 7 gives 3, 5,
  // 7, 9. A malformed part fails again at its own decode.
  Result<void> add(std::string_view part) {
    if (!merging_) {
      if (auto r = append_list(data_, last_, part); r) return r;
      auto so_far = decode(data_);
      if (!so_far) return fail(so_far.error());
      ids_ = std::move(*so_far);
      merging_ = true;
    }
    auto ids = decode(part);
    if (!ids) return fail(ids.error());
    ids_ = unite(ids_, *ids);
    return {};
  }
  Result<std::vector<uint64_t>> ids() {
    // Both branches leave the joiner spent, so call ids() or data() once.
    if (merging_) return std::move(ids_);
    return decode(data_);
  }
  // The joined list, encoded.
  std::string data() {
    if (!merging_) return std::move(data_);
    std::string out;
    encode(ids_, out);
    return out;
  }

 private:
  std::string data_;
  uint64_t last_ = 0;
  bool merging_ = false;
  std::vector<uint64_t> ids_;
};

}  // namespace

// Wraps the owned lists in views and forwards them. The views point into `lists`, which outlives
// the call.
Result<int64_t> write_segment(SegmentStore& store, const EncodedLists& lists, uint64_t first_id,
                              uint64_t last_id) {
  ListViews views;
  views.reserve(lists.size());
  for (const auto& [term, data] : lists) views.emplace_back(term, data);
  return write_segment(store, views, first_id, last_id);
}

// Writes the lists under a new segment number and records the segment with its id range and total
// term-plus-data bytes. Returns the new number.
Result<int64_t> write_segment(SegmentStore& store, const ListViews& lists, uint64_t first_id,
                              uint64_t last_id) {
  auto refused = [&](uint64_t stored_last) -> Result<int64_t> {
    return fail("posting segment: ids " + std::to_string(first_id) + ".." +
                std::to_string(last_id) + " do not follow the stored ones (up to " +
                std::to_string(stored_last) + ")");
  };
  if (first_id > last_id) return refused(0);
  // An interleaved store takes any ids and numbers its segments itself.
  std::vector<SegmentInfo> segments;
  // For a store that is not interleaved, the new ids must all lie above every stored last_id.
  // Example: with stored ids up to 100, 101..200 is accepted and 100..150 is refused. With no
  // segments stored, any range is accepted.
  if (!store.interleaved()) {
    auto stored = store.segments();
    if (!stored) return fail(stored.error());
    segments = std::move(*stored);
    uint64_t stored_last = 0;
    for (const auto& s : segments) stored_last = std::max(stored_last, s.last_id);
    if (first_id <= stored_last && !segments.empty()) return refused(stored_last);
  }
  // For an interleaved store, `segments` is empty here.
  auto number = store.new_segment_number(segments);
  if (!number) return fail(number.error());
  int64_t bytes = 0;
  for (const auto& [term, data] : lists) {
    if (auto r = store.add_list(*number, term, data); !r) return fail(r.error());
    bytes += static_cast<int64_t>(term.size() + data.size());
  }
  // The segment's row is written last, after its lists. For SqliteSegments this also flushes the
  // last pack.
  if (auto r = store.add_segment({*number, first_id, last_id, bytes}); !r) return fail(r.error());
  return *number;
}

Result<std::vector<uint64_t>> read_list(SegmentStore& store, std::string_view term) {
  ListJoiner joined;
  // Each part is joined as it arrives. Parts that follow one another are appended, and overlapping
  // ones are merged by id.
  auto r = store.read_term(term, [&](std::string_view part) { return joined.add(part); });
  if (!r) return fail(r.error().wrap("term " + std::string(term)));
  return joined.ids();
}

// Rewrites the lists of every segment in `run` as one new segment, then removes the old ones. A
// run of fewer than two segments is left as it is.
Result<void> merge_segments(SegmentStore& store, std::span<const SegmentInfo> run) {
  if (run.size() < 2) return {};
  auto segments = store.segments();
  if (!segments) return fail(segments.error());
  // The number is taken from every stored segment, not only the run, so it cannot clash with any
  // of them.
  auto number = store.new_segment_number(*segments);
  if (!number) return fail(number.error());
  // A cursor per segment, merged by term; a term's parts join in id order.
  struct Head {
    std::unique_ptr<SegmentCursor> cursor;
    std::string_view term, data;
    bool live = false;
  };
  // One head per segment in the run, in run order. When the run is ordered by id, a term's parts
  // simply append.
  std::vector<Head> heads(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    auto cursor = store.open_segment(run[i].segment);
    if (!cursor) return fail(cursor.error());
    heads[i].cursor = std::move(*cursor);
    auto more = heads[i].cursor->next(heads[i].term, heads[i].data);
    if (!more) return fail(more.error());
    heads[i].live = *more;
  }
  int64_t bytes = 0;
  std::string term, data;
  for (;;) {
    const std::string_view* smallest = nullptr;
    for (const auto& h : heads)
      if (h.live && (!smallest || h.term < *smallest)) smallest = &h.term;
    if (!smallest) break;
    // Copied, because the heads' views change as their cursors advance below.
    term = *smallest;
    ListJoiner joined;
    for (auto& h : heads) {  // in id order
      if (!h.live || h.term != term) continue;
      if (auto r = joined.add(h.data); !r) return fail(r.error().wrap("merging term " + term));
      auto more = h.cursor->next(h.term, h.data);
      if (!more) return fail(more.error());
      h.live = *more;
    }
    // A term's joined list is written as soon as it is complete, in ascending term order.
    data = joined.data();
    if (auto r = store.add_list(*number, term, data); !r) return r;
    bytes += static_cast<int64_t>(term.size() + data.size());
  }
  // Closes the cursors before their segments' rows are deleted.
  heads.clear();
  for (const auto& s : run)
    if (auto r = store.remove_segment(s.segment); !r) return r;
  // The new segment covers the whole id range of the run.
  uint64_t first = run.front().first_id, last = run.front().last_id;
  for (const auto& s : run) {
    first = std::min(first, s.first_id);
    last = std::max(last, s.last_id);
  }
  return store.add_segment({*number, first, last, bytes});
}

// Finds the `run` adjacent segments with the fewest total bytes, once there are more than `most`
// segments. Returns the half-open index range [first, end) or nullopt. Example: bytes 50, 10, 20,
// 90 with run 2 give windows of 60, 30 and 110, so the result is (1, 3). On a tie, the earlier
// window wins.
std::optional<std::pair<size_t, size_t>> choose_merge(std::span<const SegmentInfo> segments,
                                                      size_t most, size_t run) {
  if (segments.size() <= most) return std::nullopt;
  // At least two segments are needed for a merge, and at most all of them.
  run = std::clamp<size_t>(run, 2, segments.size());
  size_t best = 0;
  int64_t best_bytes = INT64_MAX, window = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    // A sliding sum over the last `run` segments, updated by adding the newest and dropping the
    // one that leaves.
    window += segments[i].bytes;
    if (i >= run) window -= segments[i - run].bytes;
    if (i + 1 >= run && window < best_bytes) {
      best_bytes = window;
      best = i + 1 - run;
    }
  }
  return std::make_pair(best, best + run);
}

}  // namespace korvo::backend::postings
