// Implementation notes: the on-disk layout of index.bin (a version, once
// written, never changes; a new layout takes a new version):
//
//   IndexData  := uint(version, 32-bit) text(config_hash) uint(file count)
//                 { text(relative path) FileEntry }*
//   version 2:
//   FileEntry  := uint(mtime_secs) uint(mtime_nanos, 32-bit) uint(size)
//                 uint(blob count) { text(blob name) }*
//   version 3:
//   FileEntry  := uint(mtime_secs) uint(mtime_nanos, 32-bit) uint(size)
//                 hash uint(blob count) { name }*
//   hash       := byte 0 (not known) | byte 16, then low and high as 8
//                 little-endian bytes each (zero reads as not known)
//   name       := uint(0) and 32 bytes: the name is their lower-case hex
//                 | uint(n > 0) and n - 1 bytes of UTF-8: any other name
//   text       := uint(byte length) bytes (UTF-8)
//   uint       := one byte 0..250 holds the value itself; marker 251, 252,
//                 253 is followed by 2, 4, 8 little-endian bytes; markers
//                 254 and 255 are rejected. Written in the shortest form;
//                 longer forms are accepted when read.
//
// No header, no checksum, nothing after the data. Decoding checks every
// length and count against the bytes that are left before allocating, so a
// hostile length prefix costs nothing.
#include "index/index_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace korvo::index {
namespace {

constexpr std::string_view kLogTarget = "korvod::index::manager";

constexpr uint8_t kMarker16 = 251;
constexpr uint8_t kMarker32 = 252;
constexpr uint8_t kMarker64 = 253;

void put_uint(std::string* out, uint64_t v) {
  auto put_le = [out](uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
  };
  if (v <= 250) {
    out->push_back(static_cast<char>(v));
  } else if (v < (1ull << 16)) {
    out->push_back(static_cast<char>(kMarker16));
    put_le(v, 2);
  } else if (v < (1ull << 32)) {
    out->push_back(static_cast<char>(kMarker32));
    put_le(v, 4);
  } else {
    out->push_back(static_cast<char>(kMarker64));
    put_le(v, 8);
  }
}

void put_text(std::string* out, std::string_view s) {
  put_uint(out, s.size());
  out->append(s);
}

void put_le64(std::string* out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out->append(b, 8);
}

constexpr size_t kDigestBytes = 32;
constexpr size_t kHashBytes = 16;

// The value of each lower-case hex digit; 0xFF for every other byte. A
// save looks up every character of every name (about 5 million for a
// large project), so by table rather than by comparisons.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = static_cast<uint8_t>(10 + c);
  return t;
}();

// The 32 bytes of a name of 64 lower-case hex digits (a SHA-256 name);
// false for any other name.
bool digest_of(std::string_view name, char* digest) {
  if (name.size() != 2 * kDigestBytes) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const uint8_t high = kHexValues[static_cast<uint8_t>(name[2 * i])];
    const uint8_t low = kHexValues[static_cast<uint8_t>(name[2 * i + 1])];
    bad |= high | low;
    digest[i] = static_cast<char>(high << 4 | (low & 0xF));
  }
  return (bad & 0xF0) == 0;
}

bool is_digest_name(std::string_view name) {
  char digest[kDigestBytes];
  return digest_of(name, digest);
}

// A name in the version 3 form.
void put_name(std::string* out, std::string_view name) {
  char digest[kDigestBytes];
  if (digest_of(name, digest)) {
    out->push_back(0);
    out->append(digest, kDigestBytes);
  } else {
    put_uint(out, name.size() + 1);
    out->append(name);
  }
}

// A blob name as stored: 32 digest bytes (its name is their hex) or the
// name's own text.
struct StoredName {
  std::string_view bytes;
  bool digest = false;
};

std::string name_text(const StoredName& name) {
  if (!name.digest) return std::string(name.bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * kDigestBytes, '\0');
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const auto b = static_cast<uint8_t>(name.bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

// Reads from `in`, advancing it; `base` is the size of the whole input so
// that errors can name the byte offset.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in), size_(in.size()) {}

  size_t offset() const { return size_ - in_.size(); }
  size_t left() const { return in_.size(); }

  Result<uint64_t> uint(std::string_view field) {
    const size_t at = offset();
    if (in_.empty()) return fail(fmt::format("index file: {} ends early at byte {}", field, at));
    auto marker = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    int bytes;
    switch (marker) {
      case kMarker16:
        bytes = 2;
        break;
      case kMarker32:
        bytes = 4;
        break;
      case kMarker64:
        bytes = 8;
        break;
      case 254:
      case 255:
        return fail(
            fmt::format("index file: bad integer marker {} for {} at byte {}", marker, field, at));
      default:
        return marker;
    }
    if (in_.size() < static_cast<size_t>(bytes)) {
      return fail(fmt::format("index file: {} ends early at byte {}", field, at));
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(static_cast<size_t>(bytes));
    return v;
  }

  Result<uint32_t> uint32(std::string_view field) {
    const size_t at = offset();
    auto v = uint(field);
    if (!v) return fail(v.error());
    if (*v > 0xFFFFFFFFull) {
      return fail(fmt::format("index file: {} {} out of 32-bit range at byte {}", field, *v, at));
    }
    return static_cast<uint32_t>(*v);
  }

  // A count of elements that each take at least `min_bytes`.
  Result<size_t> count(std::string_view field, size_t min_bytes) {
    const size_t at = offset();
    auto v = uint(field);
    if (!v) return fail(v.error());
    if (*v > left() / min_bytes) {
      return fail(fmt::format("index file: {} {} at byte {} exceeds the {} bytes left", field, *v,
                              at, left()));
    }
    return static_cast<size_t>(*v);
  }

  Result<std::string_view> text(std::string_view field) {
    const size_t at = offset();
    auto len = uint(field);
    if (!len) return fail(len.error());
    if (*len > left()) {
      return fail(fmt::format("index file: {} length {} at byte {} exceeds the {} bytes left",
                              field, *len, at, left()));
    }
    std::string_view bytes = in_.substr(0, static_cast<size_t>(*len));
    if (!utf8::is_valid(bytes)) {
      return fail(fmt::format("index file: {} at byte {} is not valid UTF-8", field, at));
    }
    in_.remove_prefix(bytes.size());
    return bytes;
  }

  Result<ContentHash> hash(std::string_view field) {
    const size_t at = offset();
    auto len = uint(field);
    if (!len) return fail(len.error());
    if (*len == 0) return ContentHash{};
    if (*len != kHashBytes) {
      return fail(
          fmt::format("index file: {} length {} at byte {} is not 0 or 16", field, *len, at));
    }
    if (left() < kHashBytes)
      return fail(fmt::format("index file: {} ends early at byte {}", field, at));
    ContentHash h{le64(0), le64(8)};
    in_.remove_prefix(kHashBytes);
    return h;
  }

  // A name in the version 3 form.
  Result<StoredName> name(std::string_view field) {
    const size_t at = offset();
    auto len = uint(field);
    if (!len) return fail(len.error());
    if (*len == 0) {
      if (left() < kDigestBytes)
        return fail(fmt::format("index file: {} ends early at byte {}", field, at));
      StoredName digest{in_.substr(0, kDigestBytes), true};
      in_.remove_prefix(kDigestBytes);
      return digest;
    }
    const uint64_t n = *len - 1;
    if (n > left()) {
      return fail(fmt::format("index file: {} length {} at byte {} exceeds the {} bytes left",
                              field, n, at, left()));
    }
    std::string_view bytes = in_.substr(0, static_cast<size_t>(n));
    if (!utf8::is_valid(bytes)) {
      return fail(fmt::format("index file: {} at byte {} is not valid UTF-8", field, at));
    }
    in_.remove_prefix(bytes.size());
    return StoredName{bytes, false};
  }

 private:
  uint64_t le64(size_t from) const {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[from + i])) << (8 * i);
    return v;
  }

  std::string_view in_;
  size_t size_;
};

std::string errno_text() { return std::strerror(errno); }

}  // namespace

ContentHash content_hash_of(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return ContentHash{h.low64, h.high64};
}

std::string compute_config_hash(uint64_t max_lines_per_blob) {
  std::string bytes = "v1:";
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<char>((max_lines_per_blob >> (8 * i)) & 0xFF));
  return sha256_hex(bytes);
}

namespace {

// Bytes of put_uint(v).
size_t uint_size(uint64_t v) {
  return v <= 250 ? 1 : v < (1ull << 16) ? 3 : v < (1ull << 32) ? 5 : 9;
}

size_t text_size(std::string_view s) { return uint_size(s.size()) + s.size(); }

size_t name_size(std::string_view name) {
  return is_digest_name(name) ? 1 + kDigestBytes : uint_size(name.size() + 1) + name.size();
}

// Bytes of encode_index(index), counted up to just past kMaxIndexBytes.
size_t encoded_size(const IndexData& index) {
  size_t total =
      uint_size(index.version) + text_size(index.config_hash) + uint_size(index.files.size());
  for (const auto& [path, entry] : index.files) {
    total += text_size(path) + uint_size(entry.mtime_secs) + uint_size(entry.mtime_nanos) +
             uint_size(entry.size) + uint_size(entry.blob_names.size());
    if (index.version >= 3) {
      total += entry.content_hash.known() ? 1 + kHashBytes : 1;
      for (const auto& name : entry.blob_names) total += name_size(name);
    } else {
      for (const auto& name : entry.blob_names) total += text_size(name);
    }
    if (total > kMaxIndexBytes) break;
  }
  return total;
}

// Encodes `index` into `buf`, handing the bytes to `sink` (which gives
// false to stop) each time at least `piece` of them are ready, and the rest
// at the end. Gives false when the sink stopped it.
template <typename Sink>
bool encode_in_pieces(const IndexData& index, std::string& buf, size_t piece, const Sink& sink) {
  buf.clear();
  put_uint(&buf, index.version);
  put_text(&buf, index.config_hash);
  put_uint(&buf, index.files.size());
  for (const auto& [path, entry] : index.files) {
    put_text(&buf, path);
    put_uint(&buf, entry.mtime_secs);
    put_uint(&buf, entry.mtime_nanos);
    put_uint(&buf, entry.size);
    if (index.version >= 3) {
      if (entry.content_hash.known()) {
        buf.push_back(static_cast<char>(kHashBytes));
        put_le64(&buf, entry.content_hash.low);
        put_le64(&buf, entry.content_hash.high);
      } else {
        buf.push_back(0);
      }
      put_uint(&buf, entry.blob_names.size());
      for (const auto& name : entry.blob_names) put_name(&buf, name);
    } else {
      put_uint(&buf, entry.blob_names.size());
      for (const auto& name : entry.blob_names) put_text(&buf, name);
    }
    if (buf.size() >= piece) {
      if (!sink(std::string_view(buf))) return false;
      buf.clear();
    }
  }
  return buf.empty() || sink(std::string_view(buf));
}

std::string too_large_text() {
  return fmt::format("index file: encoded index exceeds the limit of {} bytes", kMaxIndexBytes);
}

}  // namespace

Result<std::string> encode_index(const IndexData& index) {
  // Sized first, so that the bytes are written once into one buffer.
  const size_t total = encoded_size(index);
  if (total > kMaxIndexBytes) return fail(too_large_text());
  std::string out;
  out.reserve(total);
  encode_in_pieces(index, out, SIZE_MAX, [](std::string_view) { return true; });
  return out;
}

namespace {

// One entry as parse_index meets it, before its names.
struct ParsedEntry {
  std::string_view path;
  uint64_t mtime_secs = 0;
  uint32_t mtime_nanos = 0;
  uint64_t size = 0;
  ContentHash content_hash;
  size_t names = 0;
};

// Reads the index in `bytes` and hands its parts over as they come:
// header(version, config_hash, file count), which gives false to stop there; then for
// each file entry(ParsedEntry) followed by name(StoredName) for each of its
// names. Every check of decode_index is made whatever the callbacks keep.
template <typename Header, typename Entry, typename Name>
Result<void> parse_index(std::string_view bytes, Header&& header, Entry&& entry, Name&& name) {
  Reader r(bytes);
  auto version = r.uint32("version");
  if (!version) return fail(version.error());
  // Versions before 3 share the layout of version 2.
  const bool layout3 = *version >= 3;
  auto hash = r.text("config_hash");
  if (!hash) return fail(hash.error());
  // A file entry takes at least 5 bytes: key length, three integers, blob count.
  auto files = r.count("file count", 5);
  if (!files) return fail(files.error());
  if (!header(*version, *hash, *files)) return {};
  for (size_t f = 0; f < *files; ++f) {
    ParsedEntry e;
    auto path = r.text("file path");
    if (!path) return fail(path.error());
    e.path = *path;
    auto secs = r.uint("mtime_secs");
    if (!secs) return fail(secs.error());
    e.mtime_secs = *secs;
    auto nanos = r.uint32("mtime_nanos");
    if (!nanos) return fail(nanos.error());
    e.mtime_nanos = *nanos;
    auto size = r.uint("size");
    if (!size) return fail(size.error());
    e.size = *size;
    if (layout3) {
      auto content = r.hash("content hash");
      if (!content) return fail(content.error());
      e.content_hash = *content;
    }
    auto names = r.count("blob count", 1);
    if (!names) return fail(names.error());
    e.names = *names;
    entry(e);
    for (size_t b = 0; b < *names; ++b) {
      if (layout3) {
        auto n = r.name("blob name");
        if (!n) return fail(n.error());
        name(*n);
      } else {
        auto n = r.text("blob name");
        if (!n) return fail(n.error());
        name(StoredName{*n, false});
      }
    }
  }
  if (r.left() != 0) {
    return fail(fmt::format("index file: {} trailing bytes after the index at byte {}", r.left(),
                            r.offset()));
  }
  return {};
}

}  // namespace

Result<IndexData> decode_index(std::string_view bytes) {
  IndexData index;
  std::vector<std::string>* names = nullptr;
  auto parsed = parse_index(
      bytes,
      [&](uint32_t version, std::string_view config_hash, size_t) {
        index.version = version;
        index.config_hash = std::string(config_hash);
        return true;
      },
      [&](const ParsedEntry& e) {
        // A later entry for the same path replaces an earlier one.
        auto it = index.files.insert_or_assign(
            index.files.end(), std::string(e.path),
            FileEntry{e.mtime_secs, e.mtime_nanos, e.size, {}, e.content_hash});
        names = &it->second.blob_names;
        names->reserve(e.names);
      },
      [&](const StoredName& name) { names->push_back(name_text(name)); });
  if (!parsed) return fail(parsed.error());
  return index;
}

Result<IndexSummary> summarize_index(std::string_view bytes, std::string_view config_hash) {
  IndexSummary summary;
  bool ours = false;
  auto parsed = parse_index(
      bytes,
      [&](uint32_t version, std::string_view hash, size_t files) {
        summary.version = version;
        ours =
            version >= kOldestReadIndexVersion && version <= kIndexVersion && hash == config_hash;
        // The count was checked against the bytes left: it asks for no more
        // than the file could hold.
        if (ours) summary.entries.reserve(files);
        return ours;
      },
      [&](const ParsedEntry& e) {
        if (!summary.entries.empty() && !(summary.entries.back().path < e.path))
          summary.sorted = false;
        summary.entries.push_back({e.path, e.mtime_secs, e.mtime_nanos, e.size, e.names});
        summary.blobs += e.names;
      },
      [](const StoredName&) {});
  if (!parsed) return fail(parsed.error());
  if (!ours) return fail("index file: of another version or configuration");
  return summary;
}

namespace {

// The rest of `fd`, expected to be `size` bytes but read to its end (the
// file may have grown). Fails with the errno text, or with an empty message
// when it passes kMaxIndexBytes.
Result<std::string> read_whole(int fd, size_t size) {
  std::string bytes;
  bytes.resize(size);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(got + 4096);
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kMaxIndexBytes) return fail(std::string());
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

StoredIndexFile::StoredIndexFile(StoredIndexFile&& other) noexcept
    : present_(std::exchange(other.present_, false)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_size_(std::exchange(other.mapped_size_, 0)),
      read_(std::move(other.read_)) {}

StoredIndexFile& StoredIndexFile::operator=(StoredIndexFile&& other) noexcept {
  if (this != &other) {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
    present_ = std::exchange(other.present_, false);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_size_ = std::exchange(other.mapped_size_, 0);
    read_ = std::move(other.read_);
  }
  return *this;
}

StoredIndexFile::~StoredIndexFile() {
  if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
}

std::string_view StoredIndexFile::bytes() const {
  if (mapped_ != nullptr) return {static_cast<const char*>(mapped_), mapped_size_};
  return read_;
}

StoredIndexFile StoredIndexFile::read(const std::string& index_path) {
  auto log = log::logger(kLogTarget);
  StoredIndexFile file;
  struct stat st;
  if (::stat(index_path.c_str(), &st) != 0) return file;
  // Opened first and sized through the descriptor, so that what is measured
  // is what is read.
  int fd = ::open(index_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      log->error("Failed to stat index file: {}", errno_text());
    } else {
      log->error("Failed to read index file: {}", errno_text());
    }
    return file;
  }
  if (::fstat(fd, &st) != 0) {
    log->error("Failed to stat index file: {}", errno_text());
    ::close(fd);
    return file;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxIndexBytes) {
    log->warn("Index file too large ({} bytes), rebuilding", st.st_size);
    ::close(fd);
    return file;
  }
  // Mapped rather than read when it is a regular file: the pages come
  // straight from the page cache, with no buffer to fill and no copy. A save
  // replaces the file by a rename, so the mapped file never changes under
  // the decoder.
  const auto size = static_cast<size_t>(st.st_size);
  void* mapped = MAP_FAILED;
  if (S_ISREG(st.st_mode) && size > 0)
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped != MAP_FAILED) {
    file.mapped_ = mapped;
    file.mapped_size_ = size;
  } else {
    auto got = read_whole(fd, size);
    if (!got) {
      if (got.error().message().empty()) {
        log->warn("Index file too large (more than {} bytes), rebuilding", kMaxIndexBytes);
      } else {
        log->error("Failed to read index file: {}", got.error().message());
      }
      ::close(fd);
      return file;
    }
    file.read_ = std::move(*got);
  }
  ::close(fd);
  file.present_ = true;
  return file;
}

IndexData load_index(const StoredIndexFile& file, std::string_view config_hash) {
  auto log = log::logger(kLogTarget);
  if (!file.present()) return {};
  const std::string_view bytes = file.bytes();
  // A version this program does not read is not decoded: its layout may be
  // another.
  if (auto version = Reader(bytes).uint32("version");
      version && (*version < kOldestReadIndexVersion || *version > kIndexVersion)) {
    log->info("Index version/config mismatch (v{} vs v{}), rebuilding", *version, kIndexVersion);
    return {};
  }
  auto decoded = decode_index(bytes);
  if (!decoded) {
    log->warn("Failed to deserialize index: {}, rebuilding", decoded.error().message());
    return {};
  }
  if (decoded->config_hash != config_hash) {
    log->info("Index version/config mismatch (v{} vs v{}, config {} vs {}), rebuilding",
              decoded->version, kIndexVersion, decoded->config_hash, config_hash);
    return {};
  }
  return std::move(*decoded);
}

IndexData load_index(const std::string& index_path, std::string_view config_hash) {
  return load_index(StoredIndexFile::read(index_path), config_hash);
}

namespace {

// Whether the file at `path` holds exactly the bytes given to next(), in
// order, as `size` bytes in all (false when unreadable).
class SameBytes {
 public:
  SameBytes(const std::string& path, size_t size) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    same_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
  }
  ~SameBytes() {
    if (fd_ >= 0) ::close(fd_);
  }
  SameBytes(const SameBytes&) = delete;
  SameBytes& operator=(const SameBytes&) = delete;

  void next(std::string_view bytes) {
    if (same_) buf_.resize(std::min<size_t>(bytes.size(), 64 << 10));
    while (same_ && !bytes.empty()) {
      ssize_t n = ::read(fd_, buf_.data(), std::min(buf_.size(), bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::memcmp(buf_.data(), bytes.data(), static_cast<size_t>(n)) != 0) {
        same_ = false;
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool same() const { return same_; }

 private:
  int fd_ = -1;
  bool same_ = false;
  std::string buf_;
};

// The encoding is written in pieces of about this size, so that a save holds
// one piece rather than the whole index.
constexpr size_t kSavePiece = 1 << 20;

// Temporary files this process is writing now; a cleanup never takes them.
std::mutex active_mu;
std::set<std::string>& active_temps() {
  static std::set<std::string> names;
  return names;
}

class ActiveTemp {
 public:
  explicit ActiveTemp(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(active_mu);
    active_temps().insert(path_);
  }
  ~ActiveTemp() {
    std::lock_guard lock(active_mu);
    active_temps().erase(path_);
  }
  ActiveTemp(const ActiveTemp&) = delete;
  ActiveTemp& operator=(const ActiveTemp&) = delete;

 private:
  std::string path_;
};

// The pid in "<index name>.tmp.<pid>.<n>", or nullopt for any other name.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view index_name) {
  if (!name.starts_with(index_name) || !name.substr(index_name.size()).starts_with(".tmp.")) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(index_name.size() + 5);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1)) || dot > 9) return std::nullopt;
  return static_cast<pid_t>(std::stoll(std::string(rest.substr(0, dot))));
}

}  // namespace

std::vector<std::string> stale_temp_files(const std::string& index_path) {
  const size_t slash = index_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : index_path.substr(0, slash == 0 ? 1 : slash);
  const std::string index_name =
      slash == std::string::npos ? index_path : index_path.substr(slash + 1);
  std::vector<std::string> stale;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return stale;
  const pid_t self = ::getpid();
  const time_t now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto owner = temp_owner(name, index_name);
    const bool legacy = name == index_name + ".tmp";  // the single name older versions used
    if (!owner && !legacy) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool old = now - st.st_mtime > kStaleTempSeconds;
    bool is_stale;
    if (legacy) {
      is_stale = old;
    } else if (*owner == self) {
      std::lock_guard lock(active_mu);
      is_stale = active_temps().count(path) == 0;
    } else {
      // A process that is gone cannot finish its save. One that exists may
      // be another program that took the pid (or live in another pid
      // namespace): its file is left alone until it is old.
      is_stale = (::kill(*owner, 0) != 0 && errno == ESRCH) || old;
    }
    if (is_stale) stale.push_back(path);
  }
  ::closedir(d);
  std::sort(stale.begin(), stale.end());
  return stale;
}

void remove_stale_temp_files(const std::string& index_path) {
  for (const std::string& path : stale_temp_files(index_path)) {
    if (::unlink(path.c_str()) == 0) {
      log::logger(kLogTarget)->debug("Removed {}, left behind by an interrupted save", path);
    }
  }
}

Result<void> save_index(const std::string& index_path, const IndexData& index) {
  const size_t total = encoded_size(index);
  if (total > kMaxIndexBytes) return fail(too_large_text());
  // A save of an index that did not change writes the same bytes again.
  // Those are already on disk, so the new copy is not flushed before the
  // rename: waiting for the disk would be most of such a save's time, and
  // the worst a power failure right after could leave is an index that
  // fails to load and is rebuilt. The file on disk is compared as the
  // pieces are written.
  SameBytes on_disk(index_path, total);

  // The temporary name is index.bin.tmp plus a suffix unique to this save,
  // so that two runs saving at once never write into each other's file; the
  // rename then makes one complete index or the other the current one.
  static std::atomic<uint64_t> counter{0};
  std::string base = index_path;
  if (base.ends_with(".bin")) base.resize(base.size() - 4);
  const std::string tmp = fmt::format("{}.bin.tmp.{}.{}", base, ::getpid(), counter.fetch_add(1));

  // Private to its owner whatever the umask: the index names every file of
  // the project. A file of this name can only be the leftover of a killed
  // process that had our pid before.
  // Registered first, so that another thread's cleanup never takes it.
  ActiveTemp active(tmp);
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("{}: {}", tmp, errno_text()));
  auto abandon = [&](std::string what) -> Result<void> {
    std::string message = fmt::format("{}: {}", tmp, what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(message));
  };
  int write_error = 0;
  auto write_piece = [&](std::string_view piece) {
    on_disk.next(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string piece;
  piece.reserve(kSavePiece + (64 << 10));
  if (!encode_in_pieces(index, piece, kSavePiece, write_piece))
    return abandon(std::strerror(write_error));
  // On disk before it becomes visible under the index name, so that a crash
  // right after the rename cannot leave an empty index behind.
  if (!on_disk.same() && ::fdatasync(fd) != 0) return abandon(errno_text());
  if (::close(fd) != 0) {
    std::string e = errno_text();
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}: {}", tmp, e));
  }
  if (::rename(tmp.c_str(), index_path.c_str()) != 0) {
    std::string e = errno_text();
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}: {}", index_path, e));
  }
  remove_stale_temp_files(index_path);
  return {};
}

std::vector<std::string> get_all_blob_hashes(const IndexData& index) {
  size_t total = 0;
  for (const auto& [path, entry] : index.files) total += entry.blob_names.size();
  std::vector<std::string> names;
  names.reserve(total);
  for (const auto& [path, entry] : index.files)
    names.insert(names.end(), entry.blob_names.begin(), entry.blob_names.end());
  return names;
}

}  // namespace korvo::index
