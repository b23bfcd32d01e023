// Blob row ids by digest in one flat array (open addressing, linear
// probing, at most half full): a request listing 100,000 names costs one
// or two cache lines per name instead of a chain of list nodes. The slot
// comes from the digest's first eight bytes (SHA-256 output, already
// uniform) mixed with a per-process random key, so that names chosen to
// crowd one stretch of the table cannot be computed from outside. Shaped
// like the parts of std::unordered_map the blob store uses: find() gives a
// pointer to an entry (->second is the id) or end(). Not thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace korvo::backend {

class DigestIndex {
 public:
  using Digest = std::array<uint8_t, 32>;
  using Entry = std::pair<Digest, int64_t>;

  // Adds `digest` with `id` unless it is there already (it keeps its id).
  void emplace(const Digest& digest, int64_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = slot_of(digest);
    while (slots_[i].used) {
      if (slots_[i].entry.first == digest) return;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {{digest, id}, true};
    ++size_;
  }

  const Entry* find(const Digest& digest) const {
    if (size_ == 0) return end();
    for (size_t i = slot_of(digest);; i = (i + 1) & (slots_.size() - 1)) {
      if (!slots_[i].used) return end();
      if (slots_[i].entry.first == digest) return &slots_[i].entry;
    }
  }
  const Entry* end() const { return nullptr; }
  size_t size() const { return size_; }

 private:
  size_t slot_of(const Digest& digest) const {
    uint64_t h;
    std::memcpy(&h, digest.data(), sizeof h);
    h = (h ^ key_) * 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> shift_);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    size_t n = old.empty() ? 1024 : old.size() * 2;
    slots_.assign(n, Slot{});
    shift_ = 64 - std::countr_zero(n);
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) emplace(s.entry.first, s.entry.second);
  }

  struct Slot {
    Entry entry{};
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t size_ = 0;
  int shift_ = 64;
  uint64_t key_ = std::random_device{}() | uint64_t{std::random_device{}()} << 32;
};

}  // namespace korvo::backend
