// Posting segments as a damaged store could hand them back: each
// segment's lists come from the input as a pack, read with the reader the
// stores use, and its id range from the input too, right or wrong. Reading
// a term and merging the segments must fail with an error, never crash,
// and a merge that succeeds must not change what any term reads.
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
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/postings.h"

namespace {

using namespace korvo::backend::postings;
using korvo::Result;
using Lists = std::vector<std::pair<std::string, std::string>>;  // by term

class ListCursor final : public SegmentCursor {
 public:
  explicit ListCursor(const Lists& lists) : lists_(lists) {}
  Result<bool> next(std::string_view& term, std::string_view& data) override {
    if (at_ == lists_.size()) return false;
    term = lists_[at_].first;
    data = lists_[at_].second;
    ++at_;
    return true;
  }

 private:
  const Lists& lists_;
  size_t at_ = 0;
};

// Segments in memory, kept as a store keeps them: in order of their ids,
// each segment's lists in term order.
class MemoryStore final : public SegmentStore {
 public:
  explicit MemoryStore(bool interleaved) : interleaved_(interleaved) {}

  void put(const SegmentInfo& info, Lists lists) {
    segments_[info.segment] = {info, std::move(lists)};
  }

  Result<std::vector<SegmentInfo>> segments() override {
    std::vector<SegmentInfo> out;
    for (const auto& [number, s] : segments_) out.push_back(s.first);
    std::sort(out.begin(), out.end(), [](const SegmentInfo& a, const SegmentInfo& b) {
      return std::pair(a.first_id, a.segment) < std::pair(b.first_id, b.segment);
    });
    return out;
  }
  Result<void> add_list(int64_t segment, std::string_view term, std::string_view data) override {
    pending_[segment].emplace_back(term, data);
    return {};
  }
  Result<void> add_segment(const SegmentInfo& info) override {
    put(info, std::move(pending_[info.segment]));
    pending_.erase(info.segment);
    return {};
  }
  Result<void> remove_segment(int64_t segment) override {
    segments_.erase(segment);
    return {};
  }
  Result<std::unique_ptr<SegmentCursor>> open_segment(int64_t segment) override {
    auto it = segments_.find(segment);
    if (it == segments_.end()) return korvo::fail("no segment " + std::to_string(segment));
    return std::unique_ptr<SegmentCursor>(new ListCursor(it->second.second));
  }
  Result<void> read_term(std::string_view term,
                         const std::function<Result<void>(std::string_view)>& part) override {
    auto order = segments();
    for (const auto& info : *order) {
      const Lists& lists = segments_[info.segment].second;
      auto it =
          std::lower_bound(lists.begin(), lists.end(), term,
                           [](const auto& entry, std::string_view t) { return entry.first < t; });
      if (it != lists.end() && it->first == term) {
        if (auto r = part(it->second); !r) return r;
      }
    }
    return {};
  }
  Result<Progress> progress() override { return progress_; }
  Result<void> set_progress(const Progress& p) override {
    progress_ = p;
    return {};
  }
  Result<int64_t> new_segment_number(std::span<const SegmentInfo> segments) override {
    if (!interleaved_) return SegmentStore::new_segment_number(segments);
    return segments_.empty() ? 1 : segments_.rbegin()->first + 1;
  }
  bool interleaved() const override { return interleaved_; }

 private:
  bool interleaved_;
  std::map<int64_t, std::pair<SegmentInfo, Lists>> segments_;
  std::map<int64_t, Lists> pending_;
  Progress progress_;
};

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
  MemoryStore store(flags & 1);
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
    // A store returns a segment's terms in order, each once.
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    lists.erase(std::unique(lists.begin(), lists.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                lists.end());
    for (const auto& l : lists) terms.push_back(l.first);
    store.put(info, std::move(lists));
  }

  std::vector<Result<std::vector<uint64_t>>> before;
  for (const auto& t : terms) before.push_back(read_list(store, t));
  auto all = store.segments();
  if (!merge_segments(store, *all)) return 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (!before[i]) continue;
    auto after = read_list(store, terms[i]);
    if (!after || *after != *before[i]) abort();
  }
  return 0;
}
