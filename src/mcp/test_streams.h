// In-memory byte streams for tests of the framing and the server loop.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "mcp/framing.h"

namespace korvo::mcp {

// Hands out `data` in pieces of at most `chunk` bytes, so that tests cross
// buffer boundaries.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data, size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class StringSink final : public ByteSink {
 public:
  Result<void> write(std::string_view bytes) override {
    pending += bytes;
    return {};
  }
  Result<void> flush() override {
    if (fail_flush) return fail("write failed: broken pipe");
    flushed += pending;
    pending.clear();
    return {};
  }
  std::string pending;
  std::string flushed;
  bool fail_flush = false;
};

}  // namespace korvo::mcp
