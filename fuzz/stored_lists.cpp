// Posting segments as a damaged store could hand them back: each
// segment's lists come from the input as a pack, read with the reader the
// stores use, and its id range from the input too, right or wrong; they
// are written to SQLite's store (in memory) as they are. Reading a term
// and merging the segments must fail with an error, never crash, and a
// merge that succeeds must not change what any term reads.
//
// Input: a flags byte (bit 0: the store is interleaved; bits 1-2: the
// number of segments less one), then per segment its first id and the
// width of its range (2 bytes each, little-endian), the pack's length
// (2 bytes) and the pack.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/db.h"
#include "backend/interleaved_segments.h"
#include "backend/postings.h"

namespace {

using namespace korvo::backend::postings;
using korvo::Result;
using Lists = std::vector<std::pair<std::string, std::string>>;  // by term

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  uint16_t u16() {
    uint16_t v = 0;
    for (int i = 0; i < 2 && !rest_.empty(); ++i) {
      v |= static_cast<uint16_t>(static_cast<uint8_t>(rest_[0]) << (8 * i));
      rest_.remove_prefix(1);
    }
    return v;
  }
  std::string_view bytes(size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  Input in(data + 1, size - 1);
  auto db = korvo::backend::Db::open(":memory:");
  if (!db || !SqliteSegments::create_tables(*db, SqliteLayout::Packs)) abort();
  SqliteSegments sqlite(*db, SqliteLayout::Packs);
  InterleavedSegments interleaved(sqlite);
  SegmentStore& store = flags & 1 ? static_cast<SegmentStore&>(interleaved) : sqlite;
  const int count = ((flags >> 1) & 3) + 1;
  std::vector<std::string> terms = {"", "absent"};
  for (int i = 0; i < count; ++i) {
    SegmentInfo info;
    info.segment = i + 1;
    info.first_id = in.u16();
    info.last_id = info.first_id + in.u16();
    const std::string_view pack = in.bytes(in.u16());
    // What a damaged pack holds up to where it stops making sense.
    PackReader reader(pack);
    Lists lists;
    std::string_view term, list;
    for (;;) {
      auto more = reader.next(term, list);
      if (!more || !*more) break;
      lists.emplace_back(term, list);
      info.bytes += static_cast<int64_t>(term.size() + list.size());
    }
    // Written in term order, each term once, as a writer does.
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    lists.erase(std::unique(lists.begin(), lists.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                lists.end());
    for (const auto& [t, l] : lists) {
      if (!store.add_list(info.segment, t, l)) abort();
      terms.push_back(t);
    }
    if (!store.add_segment(info)) abort();
  }

  std::vector<Result<std::vector<uint64_t>>> before;
  for (const auto& t : terms) before.push_back(read_list(store, t));
  auto all = store.segments();
  if (!all) abort();
  if (!merge_segments(store, *all)) return 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (!before[i]) continue;
    auto after = read_list(store, terms[i]);
    if (!after || *after != *before[i]) abort();
  }
  return 0;
}
