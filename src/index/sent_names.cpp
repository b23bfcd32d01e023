/*
 * Keeps a persistent set of blob names, stored as 32-byte digests each stamped with a day number.
 * load reads the file into sorted_, ordered by digest so contains can binary-search it; add
 * appends to added_, which contains scans one by one. save merges both lists, drops expired
 * entries and keeps one entry per digest with its latest day. It trims the result to the kMaxNames
 * most recent entries and replaces the file through a temporary file and a rename. Names that are
 * not 64 lowercase hex characters are never stored.
 */
#include "index/sent_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace korvo::index {
namespace {

constexpr std::string_view kMagic = "KVSENT01";
// Each entry is a 32-byte digest followed by its day as four little-endian bytes, after the 8-byte
// magic.
constexpr size_t kEntryBytes = 36;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only lowercase hex digits are accepted; 'A' gives -1, so the name is rejected.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 32>> digest_of(std::string_view name) {
  if (name.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> d{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(name[2 * i]), lo = hex_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each byte comes from two hex characters: "3f" gives 3 << 4 | 15 = 63.
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

bool read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried; any other error makes load fall back to an empty set.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

uint32_t SentNames::today() {
  using namespace std::chrono;
  // Counts whole days since the system clock's epoch, the unit used for Entry::day.
  return static_cast<uint32_t>(duration_cast<days>(system_clock::now().time_since_epoch()).count());
}

SentNames SentNames::load(const std::string& path) {
  SentNames set;
  std::string bytes;
  if (!read_all(path, bytes)) return set;
  // A missing file, the wrong magic or a trailing partial entry all give an empty set rather than
  // an error.
  if (!bytes.starts_with(kMagic) || (bytes.size() - kMagic.size()) % kEntryBytes != 0) return set;
  const size_t n = (bytes.size() - kMagic.size()) / kEntryBytes;
  set.sorted_.reserve(n);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + kMagic.size());
  for (size_t i = 0; i < n; ++i, p += kEntryBytes) {
    Entry e;
    std::memcpy(e.digest.data(), p, 32);
    // Reads the day as little-endian, so bytes 20 4E 00 00 give 0x4E20 = 20000.
    e.day = uint32_t{p[32]} | uint32_t{p[33]} << 8 | uint32_t{p[34]} << 16 | uint32_t{p[35]} << 24;
    set.sorted_.push_back(e);
  }
  auto by_digest = [](const Entry& a, const Entry& b) { return a.digest < b.digest; };
  // save writes entries in digest order, so the sort runs only for a file that is not in that
  // order.
  if (!std::is_sorted(set.sorted_.begin(), set.sorted_.end(), by_digest))
    std::sort(set.sorted_.begin(), set.sorted_.end(), by_digest);
  return set;
}

bool SentNames::contains(std::string_view name) const {
  auto d = digest_of(name);
  if (!d) return false;
  auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), *d,
      [](const Entry& e, const std::array<uint8_t, 32>& v) { return e.digest < v; });
  if (it != sorted_.end() && it->digest == *d) return true;
  // Recent additions are not sorted, so they are searched one by one.
  return std::any_of(added_.begin(), added_.end(), [&](const Entry& e) { return e.digest == *d; });
}

void SentNames::add(std::string_view name, uint32_t day) {
  if (auto d = digest_of(name)) added_.push_back({*d, day});
}

// Counts entries, so a name that was both loaded and added counts twice.
size_t SentNames::size() const { return sorted_.size() + added_.size(); }

Result<void> SentNames::save(const std::string& path, uint32_t today) const {
  std::vector<Entry> all;
  all.reserve(sorted_.size() + added_.size());
  for (const Entry& e : sorted_)
    if (e.day + kKeepDays >= today) all.push_back(e);
  for (const Entry& e : added_)
    if (e.day + kKeepDays >= today) all.push_back(e);
  // One entry per digest, the latest day kept.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    // Within one digest the latest day sorts first, so unique below keeps that entry.
    return a.digest != b.digest ? a.digest < b.digest : a.day > b.day;
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Entry& a, const Entry& b) { return a.digest == b.digest; }),
            all.end());
  if (all.size() > kMaxNames) {
    // Keeps the kMaxNames entries with the latest days, then restores digest order so load finds
    // the file already sorted.
    std::nth_element(all.begin(), all.begin() + kMaxNames, all.end(),
                     [](const Entry& a, const Entry& b) { return a.day > b.day; });
    all.resize(kMaxNames);
    std::sort(all.begin(), all.end(),
              [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
  }

  std::string bytes(kMagic);
  bytes.reserve(kMagic.size() + all.size() * kEntryBytes);
  for (const Entry& e : all) {
    bytes.append(reinterpret_cast<const char*>(e.digest.data()), 32);
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(e.day >> shift & 0xff);
  }

  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // rename replaces the old file in one step, so a reader sees either the old set or the new one,
  // never a partly written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot replace " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace korvo::index
