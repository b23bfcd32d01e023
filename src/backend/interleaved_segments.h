// For tests and fuzzing: a store's segments taken as interleaved, as on a
// shared server where several writers' ids come from one sequence and
// their segments overlap. SQLite's store then stands in for PostgreSQL's.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backend/postings.h"

namespace korvo::backend::postings {

class InterleavedSegments final : public SegmentStore {
 public:
  explicit InterleavedSegments(SegmentStore& store) : s_(store) {}
  Result<std::vector<SegmentInfo>> segments() override { return s_.segments(); }
  Result<void> add_list(int64_t segment, std::string_view term, std::string_view data) override {
    return s_.add_list(segment, term, data);
  }
  Result<void> add_segment(const SegmentInfo& info) override { return s_.add_segment(info); }
  Result<void> remove_segment(int64_t segment) override { return s_.remove_segment(segment); }
  Result<std::unique_ptr<SegmentCursor>> open_segment(int64_t segment) override {
    return s_.open_segment(segment);
  }
  Result<void> read_term(std::string_view term,
                         const std::function<Result<void>(std::string_view)>& part) override {
    return s_.read_term(term, part);
  }
  Result<Progress> progress() override { return s_.progress(); }
  Result<void> set_progress(const Progress& p) override { return s_.set_progress(p); }
  // Numbered past every stored segment (write_segment() gives an
  // interleaved store none).
  Result<int64_t> new_segment_number(std::span<const SegmentInfo>) override {
    auto stored = s_.segments();
    if (!stored) return fail(stored.error());
    return s_.new_segment_number(*stored);
  }
  bool interleaved() const override { return true; }

 private:
  SegmentStore& s_;
};

}  // namespace korvo::backend::postings
