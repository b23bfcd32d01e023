// .korvod/sent.bin: names of blobs this project once uploaded that its index
// no longer lists (the file changed, was deleted, or a branch switch replaced
// it). A run that meets such a blob again (switching back to a branch,
// undoing an edit) does not send it: the service holds it already. Entries
// are dropped after kKeepDays without use, and the oldest go first beyond
// kMaxNames. Any problem reading the file gives the empty set: the cost is
// only blobs sent again.
//
// File layout: the 8 bytes "KVSENT01", then per name its 32-byte SHA-256
// digest and the day (days since 1970-01-01, 4 bytes little-endian) it was
// last met, sorted by digest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::index {

class SentNames {
 public:
  static constexpr uint32_t kKeepDays = 30;
  static constexpr size_t kMaxNames = 500000;

  // The file's names, or none when it is missing or unreadable.
  static SentNames load(const std::string& path);

  // Whether `name` (64 lower-case hex characters) is in the set.
  bool contains(std::string_view name) const;
  // Adds `name` as met on `day`; names that are not 64 hex characters are ignored.
  void add(std::string_view name, uint32_t day);
  size_t size() const;

  // Writes the set (atomically: a temporary file renamed over `path`),
  // without the entries older than kKeepDays before `today`.
  Result<void> save(const std::string& path, uint32_t today) const;

  static uint32_t today();

 private:
  struct Entry {
    std::array<uint8_t, 32> digest;
    uint32_t day;
  };
  std::vector<Entry> sorted_;  // as loaded, by digest
  std::vector<Entry> added_;   // since loading, in any order
};

}  // namespace korvo::index
