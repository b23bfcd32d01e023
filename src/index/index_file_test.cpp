/*
 * Tests of the persisted index: the exact byte layouts of versions 2 and 3, shortest-form
 * integers, and the rejection of cut or damaged bytes with messages naming the field and offset.
 * Further tests check that summaries agree with full decoding, and that load_index falls back to
 * the empty index. Save tests cover replacement by rename, exact bytes for large indexes, the
 * previous file kept on failure, two writers watched by a reader, the 0600 mode and the removal of
 * stale temporary files. Most tests build on sample_index and kDefaultHash, and each test that
 * touches disk works in its own TempDir.
 */
#include "index/index_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "index/test_support.h"

namespace korvo::index {
namespace {

using testing::TempDir;

// The value compute_config_hash(800) must return, as ConfigHashOfLinesPerBlob checks; load tests
// pass it as the matching config hash.
const std::string kDefaultHash = "cfc29cba31c1f77702ab055132af4658258682ef4102a8f3aec979db5405c4f7";

// Each int becomes one byte, so values 128 to 255 such as 0xFF give that single raw byte, which
// lets tests write markers and invalid UTF-8.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The entries cover zero fields, an entry with no names, UINT64_MAX and UINT32_MAX times, a 2^40
// size, a non-ASCII UTF-8 path, content hashes with only one half non-zero, and entries whose hash
// is not known.
IndexData sample_index() {
  IndexData d;
  d.version = kIndexVersion;
  d.config_hash = kDefaultHash;
  d.files["src/main.rs"] =
      FileEntry{1700000000, 123456789, 4096, {std::string(64, 'a'), std::string(64, 'b')}};
  d.files["README"] = FileEntry{0, 0, 0, {std::string(64, 'c')}};
  d.files["empty-names"] = FileEntry{5, 6, 7, {}};
  d.files["\xE4\xB8\xAD.txt"] =
      FileEntry{UINT64_MAX, UINT32_MAX, 1ull << 40, {std::string(64, 'd')}};
  // Both hashes have a non-zero low half, so known() holds and version 3 writes them; the other
  // three entries keep the zero hash.
  d.files["src/main.rs"].content_hash = ContentHash{1, UINT64_MAX};
  d.files["README"].content_hash = ContentHash{UINT64_MAX, 0};
  // Names that are not lower-case SHA-256 hex are kept as they are.
  d.files["odd-names"] = FileEntry{
      1, 2, 3, {"", "short", std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}};
  return d;
}

TEST(IndexFile, ConfigHashOfLinesPerBlob) {
  EXPECT_EQ(compute_config_hash(800), kDefaultHash);
  EXPECT_EQ(compute_config_hash(400),
            "979973aaea32c336df4baec6cfaf2e3860816f667fab98e00de62c6f10b08f91");
  // 0 is hashed as configured, although it splits like 800.
  EXPECT_EQ(compute_config_hash(0),
            "4a82b5e64b18424d9855c4df0181719ec960096423bc07570c2d0b580afe0746");
}

// 67 bytes: version 2 in one byte, the length 0x40 = 64 in one byte, the 64 hex characters, and a
// file count of 0.
TEST(IndexFile, EmptyIndexIsSixtySevenBytes) {
  IndexData d;
  d.version = 2;
  d.config_hash = kDefaultHash;
  auto enc = encode_index(d);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, bytes({0x02, 0x40}) + kDefaultHash + bytes({0x00}));
}

// Values up to 250 take one byte; marker 251 is followed by 2 little-endian bytes, 252 by 4 and
// 253 by 8. For example 65536 = 0x00010000 needs 4 bytes: 252, 0, 0, 1, 0.
TEST(IndexFile, IntegersUseTheShortestForm) {
  struct Case {
    uint64_t value;
    std::string encoded;
  } cases[] = {
      {0, bytes({0})},
      {250, bytes({250})},
      {251, bytes({251, 251, 0})},
      {65535, bytes({251, 0xFF, 0xFF})},
      {65536, bytes({252, 0, 0, 1, 0})},
      {0xFFFFFFFFull, bytes({252, 0xFF, 0xFF, 0xFF, 0xFF})},
      {0x100000000ull, bytes({253, 0, 0, 0, 0, 1, 0, 0, 0})},
      {UINT64_MAX, bytes({253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    IndexData d;
    d.version = 2;
    d.files["f"] = FileEntry{c.value, 0, 0, {}};
    auto enc = encode_index(d);
    ASSERT_TRUE(enc.has_value());
    // version, empty hash, one file, key "f", then mtime_secs.
    EXPECT_EQ(*enc, bytes({2, 0, 1, 1, 'f'}) + c.encoded + bytes({0, 0, 0}));
    auto dec = decode_index(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(dec->files.at("f").mtime_secs, c.value);
  }
}

// Traced layout: 3 version, 0 empty config hash, 2 files, then per file key length and key, secs,
// nanos, size. Next comes the content hash length (16, low half then high half little-endian, or
// 0), then the blob count. Each name is tagged 0 and followed by 32 raw bytes when it is 64
// lower-case hex, else tagged by its length plus one, so "x" is 2, 'x'.
TEST(IndexFile, VersionThreeLayout) {
  std::string digest_hex, digest;
  for (int i = 0; i < 32; ++i) {
    digest_hex += fmt::format("{:02x}", i * 8);
    digest.push_back(static_cast<char>(i * 8));
  }
  IndexData d;
  d.version = 3;
  d.files["f"] = FileEntry{1, 2, 3, {digest_hex, "x"}, ContentHash{0x0807060504030201, 0x10}};
  d.files["g"] = FileEntry{4, 5, 6, {}};
  const std::string want = bytes({3, 0, 2, 1,    'f', 1, 2, 3, 16, 1, 2, 3, 4, 5,
                                  6, 7, 8, 0x10, 0,   0, 0, 0, 0,  0, 0, 2, 0}) +
                           digest + bytes({2, 'x', 1, 'g', 4, 5, 6, 0, 0});
  auto enc = encode_index(d);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, want);
  auto dec = decode_index(want);
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  EXPECT_EQ(*dec, d);

  // A stored hash of zero is the hash not known.
  auto zero =
      decode_index(bytes({3, 0, 1, 1, 'g', 4, 5, 6, 16}) + std::string(16, '\0') + bytes({0}));
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_FALSE(zero->files.at("g").content_hash.known());

  // The same index as version 2: names as text, no content hash.
  d.version = 2;
  d.files["f"].content_hash = {};
  const std::string v2 = encode_index(d).value();
  EXPECT_EQ(v2, bytes({2, 0, 2, 1, 'f', 1, 2, 3, 2, 64}) + digest_hex +
                    bytes({1, 'x', 1, 'g', 4, 5, 6, 0}));
  EXPECT_EQ(decode_index(v2).value(), d);
}

TEST(IndexFile, RoundTripsAndAcceptsLongerIntegerForms) {
  IndexData d = sample_index();
  auto enc = encode_index(d);
  ASSERT_TRUE(enc.has_value());
  auto dec = decode_index(*enc);
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  EXPECT_EQ(*dec, d);
  // Version 2 keeps the names, not the content hashes.
  IndexData old = d;
  old.version = 2;
  auto old_dec = decode_index(encode_index(old).value());
  ASSERT_TRUE(old_dec.has_value()) << old_dec.error().message();
  // A version 2 file holds no content hashes, so the expected index is cleared of them before
  // comparing.
  for (auto& [path, entry] : old.files) entry.content_hash = {};
  EXPECT_EQ(*old_dec, old);

  // version 2 written with a 2-byte and an 8-byte marker.
  std::string rest = bytes({0x40}) + kDefaultHash + bytes({0x00});
  // The decoder accepts longer integer forms than needed (251, 2, 0 is version 2 in two bytes)
  // though encode_index only writes the shortest.
  for (const std::string& version : {bytes({251, 2, 0}), bytes({253, 2, 0, 0, 0, 0, 0, 0, 0})}) {
    auto longer = decode_index(version + rest);
    ASSERT_TRUE(longer.has_value()) << longer.error().message();
    EXPECT_EQ(longer->version, 2u);
  }
}

// Each proper prefix, down to the empty one, must fail in both decode_index and summarize_index;
// the file count comes first, so a cut index can never pass as a complete one with fewer entries.
TEST(IndexFile, EveryTruncationIsRejected) {
  auto enc = encode_index(sample_index());
  ASSERT_TRUE(enc.has_value());
  for (size_t len = 0; len < enc->size(); ++len) {
    auto dec = decode_index(std::string_view(*enc).substr(0, len));
    EXPECT_FALSE(dec.has_value()) << "prefix of " << len << " bytes decoded";
    EXPECT_FALSE(summarize_index(std::string_view(*enc).substr(0, len), kDefaultHash).has_value())
        << "prefix of " << len << " bytes summarised";
  }
}

// Offsets in the messages are those of the field's first byte: in "key not UTF-8" byte 3 is the
// key's length, and in the content hash cases byte 8 is the hash length just after the three
// one-byte integers.
TEST(IndexFile, DamagedFilesAreRejectedWithTheField) {
  const std::string ok = encode_index(sample_index()).value();
  const std::string hash_and_no_files = bytes({0x40}) + kDefaultHash + bytes({0x00});
  struct Case {
    const char* name;
    std::string data;
    const char* message_part;
  } cases[] = {
      {"trailing byte", ok + bytes({0}), "trailing bytes"},
      {"marker 254", bytes({254}) + hash_and_no_files, "bad integer marker 254 for version"},
      {"marker 255", bytes({255}) + hash_and_no_files, "bad integer marker 255"},
      {"version beyond 32 bits", bytes({253, 0, 0, 0, 0, 1, 0, 0, 0}) + hash_and_no_files,
       "version"},
      {"huge text length", bytes({2, 253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}) + "abc",
       "config_hash length"},
      {"huge file count", bytes({2, 0, 253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "file count"},
      {"huge blob count", bytes({2, 0, 1, 1, 'f', 0, 0, 0, 253, 0, 0, 0, 0, 0, 0, 0, 0x10, 'x'}),
       "blob count"},
      {"nanos beyond 32 bits", bytes({2, 0, 1, 1, 'f', 0, 253, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}),
       "mtime_nanos"},
      {"key not UTF-8", bytes({2, 0, 1, 1, 0xFF, 0, 0, 0, 0}),
       "file path at byte 3 is not valid UTF-8"},
      {"blob name not UTF-8", bytes({2, 0, 1, 1, 'f', 0, 0, 0, 1, 2, 0xC3, 0x28}), "blob name"},
      {"empty", "", "version ends early at byte 0"},
      {"content hash of 5 bytes", bytes({3, 0, 1, 1, 'f', 0, 0, 0, 5, 1, 2, 3, 4, 5, 0}),
       "content hash length 5 at byte 8 is not 0 or 16"},
      {"content hash cut short", bytes({3, 0, 1, 1, 'f', 0, 0, 0, 16, 1, 2, 3}),
       "content hash ends early at byte 8"},
      {"digest name cut short", bytes({3, 0, 1, 1, 'f', 0, 0, 0, 0, 1, 0, 1, 2}),
       "blob name ends early at byte 10"},
      {"text name too long", bytes({3, 0, 1, 1, 'f', 0, 0, 0, 0, 1, 9, 'a'}),
       "blob name length 8 at byte 10 exceeds"},
      {"text name not UTF-8", bytes({3, 0, 1, 1, 'f', 0, 0, 0, 0, 1, 2, 0xFF}),
       "blob name at byte 10 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = decode_index(c.data);
    ASSERT_FALSE(dec.has_value());
    EXPECT_NE(dec.error().message().find(c.message_part), std::string::npos)
        << dec.error().message();
    // Summaries must fail on the same damage whatever config hash is asked for, empty or the
    // default.
    for (const std::string& config : {std::string(), kDefaultHash})
      EXPECT_FALSE(summarize_index(c.data, config).has_value());
  }
}

// The summary of an index is what decoding it gives, without the names;
// and it is refused for what load_index would not use.
TEST(IndexFile, SummaryAgreesWithTheDecodedIndex) {
  IndexData v2 = sample_index();
  v2.version = 2;
  // A stored version 2 file from testdata is checked beside the two freshly encoded indexes, so
  // the summary is tested against bytes not written by this encode_index.
  const std::string real_v2 =
      testing::read_file(std::string(KORVO_SOURCE_DIR) + "/src/index/testdata/v2-index.bin");
  ASSERT_FALSE(real_v2.empty());
  for (const std::string& encoded :
       {encode_index(sample_index()).value(), encode_index(v2).value(), real_v2}) {
    const IndexData decoded = decode_index(encoded).value();
    auto summary = summarize_index(encoded, decoded.config_hash);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(summary->version, decoded.version);
    EXPECT_TRUE(summary->sorted) << "written in the order of the map";
    ASSERT_EQ(summary->entries.size(), decoded.files.size());
    size_t names = 0;
    auto it = decoded.files.begin();
    for (const IndexSummary::Entry& e : summary->entries) {
      EXPECT_EQ(e.path, it->first);
      EXPECT_EQ(e.mtime_secs, it->second.mtime_secs);
      EXPECT_EQ(e.mtime_nanos, it->second.mtime_nanos);
      EXPECT_EQ(e.size, it->second.size);
      EXPECT_EQ(e.blobs, it->second.blob_names.size());
      names += e.blobs;
      ++it;
    }
    EXPECT_EQ(summary->blobs, names);
    EXPECT_GT(names, 0u);
    EXPECT_FALSE(summarize_index(encoded, compute_config_hash(400)).has_value());
  }
  // Version 1 is below kOldestReadIndexVersion and kIndexVersion + 1 above kIndexVersion, so the
  // summary refuses both just as load_index would.
  IndexData v1 = sample_index();
  v1.version = 1;
  EXPECT_FALSE(summarize_index(encode_index(v1).value(), kDefaultHash).has_value());
  EXPECT_FALSE(
      summarize_index(encode_index(IndexData{kIndexVersion + 1, kDefaultHash, {}}).value() + "x",
                      kDefaultHash)
          .has_value());
}

TEST(IndexFile, LoadGivesTheEmptyIndexForAnyProblem) {
  TempDir dir;
  const std::string path = dir / "index.bin";
  const IndexData good = sample_index();
  const std::string good_bytes = encode_index(good).value();

  // No file yet: the empty index, version 0 and no config hash.
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});  // missing

  testing::write_file(path, good_bytes);
  EXPECT_EQ(load_index(path, kDefaultHash), good);
  EXPECT_EQ(load_index(path, compute_config_hash(400)), IndexData{});  // other config

  IndexData v1 = good;
  v1.version = 1;
  testing::write_file(path, encode_index(v1).value());
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});
  // A newer version than this program writes is not decoded, whatever its
  // layout.
  testing::write_file(path, encode_index(IndexData{kIndexVersion + 1, kDefaultHash, {}}).value() +
                                "layout unknown");
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});

  testing::write_file(path, good_bytes + "x");
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});

  // Half the bytes: decoding fails part way, which also gives the empty index.
  testing::write_file(path, good_bytes.substr(0, good_bytes.size() / 2));
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});

  // Larger than the limit: refused from its size, without reading it.
  std::filesystem::remove(path);
  // ftruncate makes a file of kMaxIndexBytes + 1 = 268435457 bytes without writing them, one byte
  // over the limit.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxIndexBytes + 1)), 0);
  ::close(fd);
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a directory cannot be read
  EXPECT_EQ(load_index(path, kDefaultHash), IndexData{});
}

// Saves a different index after the first, then the same one again, checking the file each time.
TEST(IndexFile, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "index.bin";
  IndexData first = sample_index();
  ASSERT_TRUE(save_index(path, first).has_value());
  EXPECT_EQ(load_index(path, kDefaultHash), first);

  IndexData second = first;
  second.files.erase("README");
  ASSERT_TRUE(save_index(path, second).has_value());
  EXPECT_EQ(load_index(path, kDefaultHash), second);

  // The same index again (a run that changed nothing) still replaces the
  // file, and with the same bytes.
  std::string before = testing::read_file(path);
  struct stat st1, st2;
  ASSERT_EQ(::stat(path.c_str(), &st1), 0);
  ASSERT_TRUE(save_index(path, second).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st2), 0);
  // A new inode shows the file was replaced by a rename, not rewritten in place, even though the
  // bytes are equal.
  EXPECT_NE(st1.st_ino, st2.st_ino);
  EXPECT_EQ(testing::read_file(path), before);

  // Only index.bin may remain: the temporary file of each save must be gone.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.str())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "index.bin");
  }
  EXPECT_EQ(entries, 1u);
}

// A large index is written in pieces and compared with the file on disk
// piece by piece: every save must still leave exactly the encoded bytes,
// whether the file held them already, held other bytes of the same size, or
// was shorter.
TEST(IndexFile, LargeIndexSavesExactlyItsEncoding) {
  TempDir dir;
  const std::string path = dir / "index.bin";
  IndexData big = sample_index();
  // 30000 entries whose names use only lower-case hex letters and digits, so version 3 stores each
  // name as 32 raw bytes; the total is checked to exceed 2u << 20 = 2097152 bytes.
  for (int i = 0; i < 30000; ++i) {
    big.files["src/gen/file" + std::to_string(i) + ".c"] =
        FileEntry{1700000000u + static_cast<uint64_t>(i),
                  7,
                  100,
                  {std::string(64, static_cast<char>('a' + i % 6)), std::string(64, '0')}};
  }
  auto encoded = encode_index(big);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_GT(encoded->size(), 2u << 20) << "more than one piece";

  // Shorter file first, then the same bytes, then the same size with one
  // name changed near the end.
  ASSERT_TRUE(save_index(path, sample_index()).has_value());
  ASSERT_TRUE(save_index(path, big).has_value());
  EXPECT_EQ(testing::read_file(path), *encoded);
  ASSERT_TRUE(save_index(path, big).has_value());
  EXPECT_EQ(testing::read_file(path), *encoded);
  IndexData changed = big;
  changed.files["src/gen/file9999.c"].blob_names[0] = std::string(64, 'f');
  auto changed_bytes = encode_index(changed);
  ASSERT_TRUE(changed_bytes.has_value());
  ASSERT_EQ(changed_bytes->size(), encoded->size());
  ASSERT_TRUE(save_index(path, changed).has_value());
  EXPECT_EQ(testing::read_file(path), *changed_bytes);
  EXPECT_EQ(load_index(path, kDefaultHash), changed);
}

TEST(IndexFile, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  // A directory (with content) where the index should be: the rename fails.
  const std::string blocked = dir / "blocked.bin";
  // The directory holds a file, so it cannot be replaced by renaming a file over it.
  std::filesystem::create_directories(blocked + "/keep");
  auto r = save_index(blocked, sample_index());
  ASSERT_FALSE(r.has_value());
  // The error must name the index path so the failing location is visible.
  EXPECT_NE(r.error().message().find("blocked.bin"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/keep"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.str())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left

  // A missing data directory: nothing can be written.
  EXPECT_FALSE(save_index(dir / "missing/index.bin", sample_index()).has_value());
}

TEST(IndexFile, ConcurrentSavesAlwaysLeaveOneCompleteIndex) {
  TempDir dir;
  const std::string path = dir / "index.bin";
  IndexData a = sample_index();
  IndexData b = a;
  for (int i = 0; i < 2000; ++i) {
    b.files["gen/" + std::to_string(i)] =
        FileEntry{static_cast<uint64_t>(i), 1, 2, {std::string(64, 'e')}};
  }
  // Saving first means the reader below always finds a file to read, so a missing file never
  // counts as a failure.
  ASSERT_TRUE(save_index(path, a).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const IndexData& d) {
    for (int i = 0; i < 150; ++i)
      if (!save_index(path, d).has_value()) ++failures;
  };
  std::thread reader([&] {
    while (!stop) {
      auto dec = decode_index(testing::read_file(path));
      // Any read that does not decode to exactly a or b counts: a mix of the two, or a partly
      // written file, would fail here.
      if (!dec || (*dec != a && *dec != b)) ++failures;
    }
  });
  std::thread wa(writer, std::cref(a)), wb(writer, std::cref(b));
  wa.join();
  wb.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(IndexFile, SavedIndexIsPrivateWhateverTheUmask) {
  // With umask 022 a file created 0666 would end up 0644, so 0600 shows the mode is set regardless
  // of the mask; the old mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const std::string path = dir / "index.bin";
  ASSERT_TRUE(save_index(path, sample_index()).has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
}

// A pid that no process has: a child that has been waited for.
pid_t dead_pid() {
  // The child is waited for, so its pid no longer names a live process when the test uses it.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(IndexFile, SaveRemovesOnlyStaleTemporaryFiles) {
  TempDir dir;
  const std::string path = dir / "index.bin";
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  // Two hours exceeds kStaleTempSeconds (7200 > 3600 seconds), so "old" files are stale by age
  // alone.
  const time_t two_hours_ago = ::time(nullptr) - 7200;
  struct Case {
    std::string name;
    bool old;  // modified two hours ago
    bool stale;
  } cases[] = {
      {"index.bin.tmp." + dead + ".0", false, true},  // its process is gone
      {"index.bin.tmp." + dead + ".17", true, true},
      {"index.bin.tmp." + self + ".999", false, true},  // ours, not being written
      {"index.bin.tmp.1.0", false, false},              // a live process's save
      {"index.bin.tmp.1.1", true, true},                // ... that has long been dead in truth
      {"index.bin.tmp", false, false},                  // an older version's, maybe in progress
      {"index.bin.tmp.old", true, false},               // not a name saves use
      {"index.bin.tmp." + dead, false, false},
      {"index.bin.tmp." + dead + ".x", false, false},
      {"index.bin.tmpx." + dead + ".0", false, false},
      {"other.bin.tmp." + dead + ".0", false, false},
  };
  for (const Case& c : cases) {
    testing::write_file(dir / c.name, "partial");
    if (c.old) {
      timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
      // Sets both the access and modification times to two hours ago.
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0);
    }
  }
  std::vector<std::string> want;
  for (const Case& c : cases)
    if (c.stale) want.push_back(dir / c.name);
  std::sort(want.begin(), want.end());
  // stale_temp_files returns full paths in sorted order, hence the sort of want.
  EXPECT_EQ(stale_temp_files(path), want);

  // The save removes exactly the stale files and leaves the new index readable.
  ASSERT_TRUE(save_index(path, sample_index()).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::exists(dir / c.name), !c.stale);
  }
  EXPECT_EQ(load_index(path, kDefaultHash), sample_index());

  // The plain name of older versions goes once it is old.
  timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "index.bin.tmp").c_str(), times, 0), 0);
  ASSERT_TRUE(save_index(path, sample_index()).has_value());
  EXPECT_FALSE(testing::exists(dir / "index.bin.tmp"));
}

// The map sorts the keys a, b, c, so the names come out n1, n2, n3, n1, with the repeated n1 kept.
TEST(IndexFile, AllBlobHashesInMapOrderWithDuplicates) {
  IndexData d;
  d.files["b"] = FileEntry{0, 0, 0, {"n2", "n3"}};
  d.files["a"] = FileEntry{0, 0, 0, {"n1"}};
  d.files["c"] = FileEntry{0, 0, 0, {"n1"}};
  EXPECT_EQ(get_all_blob_hashes(d), (std::vector<std::string>{"n1", "n2", "n3", "n1"}));
}

}  // namespace
}  // namespace korvo::index
