#include "backend/postings.h"

#include <algorithm>
#include <optional>

namespace korvo::backend::postings {

bool encode(std::span<const uint64_t> ids, std::string& out) {
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] <= ids[i - 1]) return false;
  }
  uint64_t previous = 0;
  for (uint64_t id : ids) {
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
      if (shift == 63 && byte > 1) return fail("posting list: number too large");
      delta |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
      shift += 7;
      if (shift > 63) return fail("posting list: number too long");
    }
    if (delta == 0 && !ids.empty()) return fail("posting list: ids not increasing");
    if (delta > UINT64_MAX - previous) return fail("posting list: id too large");
    previous += delta;
    ids.push_back(previous);
  }
  return ids;
}

std::vector<uint64_t> unite(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<uint64_t> first_matches(std::span<const std::vector<uint64_t>> lists, bool all,
                                    size_t limit, const std::function<bool(uint64_t)>& keep) {
  std::vector<uint64_t> out;
  if (lists.empty() || limit == 0) return out;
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
    uint64_t next = UINT64_MAX;
    bool found = false;
    for (size_t i = 0; i < lists.size(); ++i) {
      if (at[i] < lists[i].size() && (!found || lists[i][at[i]] < next)) {
        next = lists[i][at[i]];
        found = true;
      }
    }
    if (!found) return out;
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

void Builder::add(std::string_view term, uint64_t id) {
  auto it = lists_.find(term);  // no string made for a term already seen
  if (it == lists_.end()) {
    it = lists_.try_emplace(std::string(term)).first;
    bytes_ += term.size() + 64;
  }
  auto& ids = it->second;
  if (!ids.empty() && ids.back() >= id) return;  // a repeat within one snippet
  ids.push_back(id);
  bytes_ += sizeof(uint64_t);
}

void Builder::add_terms(std::string_view terms, uint64_t id) {
  while (!terms.empty()) {
    size_t space = terms.find(' ');
    std::string_view term = terms.substr(0, space);
    if (!term.empty()) add(term, id);
    terms.remove_prefix(space == std::string_view::npos ? terms.size() : space + 1);
  }
}

void Builder::merge(Builder&& later) {
  for (auto& [term, ids] : later.lists_) {
    auto [it, fresh] = lists_.try_emplace(term);
    if (fresh) {
      it->second = std::move(ids);
      continue;
    }
    auto& mine = it->second;
    auto first = std::upper_bound(ids.begin(), ids.end(), mine.empty() ? 0 : mine.back());
    if (mine.empty()) first = ids.begin();
    mine.insert(mine.end(), first, ids.end());
  }
  bytes_ += later.bytes_;
  later.lists_.clear();
  later.bytes_ = 0;
}

std::vector<std::pair<std::string, std::string>> Builder::take_sorted() {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(lists_.size());
  for (auto& [term, ids] : lists_) {
    std::string data;
    encode(ids, data);
    out.emplace_back(term, std::move(data));
  }
  std::sort(out.begin(), out.end());
  lists_.clear();
  bytes_ = 0;
  return out;
}

Result<void> create_tables(Db& db) {
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS postings(
  term TEXT NOT NULL,
  segment INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(segment, term)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS posting_segments(
  segment INTEGER PRIMARY KEY,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
)sql");
}

Result<int64_t> write_segment(Db& db, const std::vector<std::pair<std::string, std::string>>& lists,
                              uint64_t first_id, uint64_t last_id) {
  auto last = db.prepare(
      "SELECT coalesce(max(segment), 0), coalesce(max(last_id), -1) "
      "FROM posting_segments");
  if (!last) return fail(last.error());
  auto row = last->step();
  if (!row) return fail(row.error());
  int64_t segment = last->column_int64(0) + 1;
  int64_t stored_last = last->column_int64(1);
  if (first_id > last_id || static_cast<int64_t>(first_id) <= stored_last) {
    return fail("posting segment: ids " + std::to_string(first_id) + ".." +
                std::to_string(last_id) + " do not follow the stored ones (up to " +
                std::to_string(stored_last) + ")");
  }
  auto insert = db.prepare("INSERT INTO postings(term, segment, data) VALUES(?1, ?2, ?3)");
  if (!insert) return fail(insert.error());
  int64_t bytes = 0;
  for (const auto& [term, data] : lists) {
    insert->reset();
    insert->bind(1, term).bind(2, segment).bind_blob(3, data);
    if (auto r = insert->run(); !r) return fail(r.error());
    bytes += static_cast<int64_t>(term.size() + data.size());
  }
  auto record = db.prepare("INSERT INTO posting_segments VALUES(?1, ?2, ?3, ?4)");
  if (!record) return fail(record.error());
  record->bind(1, segment)
      .bind(2, static_cast<int64_t>(first_id))
      .bind(3, static_cast<int64_t>(last_id))
      .bind(4, bytes);
  if (auto r = record->run(); !r) return fail(r.error());
  return segment;
}

namespace {

Result<void> append_decoded(std::string_view data, std::vector<uint64_t>& ids) {
  auto part = decode(data);
  if (!part) return fail(part.error());
  if (!part->empty() && !ids.empty() && part->front() <= ids.back()) {
    return fail("posting list: segments overlap");
  }
  ids.insert(ids.end(), part->begin(), part->end());
  return {};
}

}  // namespace

Result<std::vector<uint64_t>> read_list(Db& db, std::string_view term) {
  // Keyed by segment first, so that a segment is written in key order (its
  // terms come sorted): one probe per segment here.
  auto stmt = db.prepare(
      "SELECT p.data FROM posting_segments s JOIN postings p ON p.segment = s.segment AND "
      "p.term = ?1 ORDER BY s.segment");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, term);
  std::vector<uint64_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    if (auto r = append_decoded(stmt->column_text_view(0), ids); !r) {
      return fail(r.error().wrap("term " + std::string(term)));
    }
  }
}

Result<void> merge_segments(Db& db, int64_t first, int64_t last) {
  auto range = db.prepare(
      "SELECT count(*), min(first_id), max(last_id), sum(bytes) FROM posting_segments "
      "WHERE segment BETWEEN ?1 AND ?2");
  if (!range) return fail(range.error());
  range->bind(1, first).bind(2, last);
  if (auto row = range->step(); !row) return fail(row.error());
  if (range->column_int64(0) < 2) return {};
  int64_t first_id = range->column_int64(1), last_id = range->column_int64(2);
  int64_t bytes = range->column_int64(3);
  range = Stmt();

  // Every term of the range, its lists in segment order: one pass in key order.
  auto read = db.prepare(
      "SELECT term, data FROM postings WHERE segment BETWEEN ?1 AND ?2 ORDER BY term, segment");
  if (!read) return fail(read.error());
  read->bind(1, first).bind(2, last);
  std::vector<std::pair<std::string, std::string>> merged;
  std::vector<uint64_t> ids;
  std::optional<std::string> term;
  auto flush = [&] {
    if (!term) return;
    std::string data;
    encode(ids, data);
    merged.emplace_back(std::move(*term), std::move(data));
    term.reset();
    ids.clear();
  };
  for (;;) {
    auto row = read->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string_view t = read->column_text_view(0);
    if (term && *term != t) flush();
    if (!term) term = std::string(t);
    if (auto r = append_decoded(read->column_text_view(1), ids); !r) {
      return fail(r.error().wrap("merging term " + *term));
    }
  }
  flush();
  read = Stmt();

  auto drop = db.prepare("DELETE FROM postings WHERE segment BETWEEN ?1 AND ?2");
  if (!drop) return fail(drop.error());
  if (auto r = drop->bind(1, first).bind(2, last).run(); !r) return r;
  auto drop_segments = db.prepare("DELETE FROM posting_segments WHERE segment BETWEEN ?1 AND ?2");
  if (!drop_segments) return fail(drop_segments.error());
  if (auto r = drop_segments->bind(1, first).bind(2, last).run(); !r) return r;
  // The merged segment keeps the first number of its range, so the order of
  // segments stays the order of ids.
  auto insert = db.prepare("INSERT INTO postings(term, segment, data) VALUES(?1, ?2, ?3)");
  if (!insert) return fail(insert.error());
  for (const auto& [t, data] : merged) {
    insert->reset();
    insert->bind(1, t).bind(2, first).bind_blob(3, data);
    if (auto r = insert->run(); !r) return fail(r.error());
  }
  auto record = db.prepare("INSERT INTO posting_segments VALUES(?1, ?2, ?3, ?4)");
  if (!record) return fail(record.error());
  return record->bind(1, first).bind(2, first_id).bind(3, last_id).bind(4, bytes).run();
}

}  // namespace korvo::backend::postings
