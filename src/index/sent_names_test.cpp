/*
 * Tests SentNames: a saved set loads back without expired entries, invalid names or duplicates,
 * and any damaged file loads as the empty set.
 */
#include "index/sent_names.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "index/test_support.h"

namespace korvo::index {
namespace {

// Gives a different digest name for each `i`, so tests can make as many valid names as they need.
std::string name(int i) { return sha256_hex("blob " + std::to_string(i)); }

TEST(SentNames, SavedNamesComeBackAndOldOnesExpire) {
  testing::TempDir dir;
  const std::string path = dir / "sent.bin";
  EXPECT_EQ(SentNames::load(path).size(), 0u);  // no file yet

  const uint32_t today = 20000;
  SentNames set;
  set.add(name(1), today);
  set.add(name(2), today - SentNames::kKeepDays);      // last day kept
  set.add(name(3), today - SentNames::kKeepDays - 1);  // expired
  set.add(name(1), today - 5);                         // twice: one entry
  set.add("not a name", today);
  set.add(std::string(64, 'G'), today);
  EXPECT_TRUE(set.contains(name(1)));
  EXPECT_FALSE(set.contains("not a name"));
  ASSERT_TRUE(set.save(path, today).has_value());

  SentNames back = SentNames::load(path);
  // Three valid names were added. The duplicate of name(1) adds no entry, the two invalid names
  // were ignored, and name(3) expired at save: two are left.
  EXPECT_EQ(back.size(), 2u);
  EXPECT_TRUE(back.contains(name(1)));
  EXPECT_TRUE(back.contains(name(2)));
  EXPECT_FALSE(back.contains(name(3)));
  EXPECT_FALSE(back.contains(name(4)));
  // An 8-byte header plus 36 bytes (32 digest + 4 day) per entry: 8 + 2 × 36 = 80 bytes.
  EXPECT_EQ(testing::read_file(path).size(), 8u + 2 * 36u);
}

TEST(SentNames, DamagedFileReadsAsEmpty) {
  testing::TempDir dir;
  const std::string path = dir / "sent.bin";
  SentNames set;
  set.add(name(1), 100);
  ASSERT_TRUE(set.save(path, 100).has_value());
  const std::string good = testing::read_file(path);
  // One byte cut off, a different header, one byte too many, and an empty file.
  const std::string cases[] = {good.substr(0, good.size() - 1), "KVSENT02" + good.substr(8),
                               good + "x", ""};
  for (const std::string& bytes : cases) {
    testing::write_file(path, bytes);
    EXPECT_EQ(SentNames::load(path).size(), 0u);
  }
}

}  // namespace
}  // namespace korvo::index
