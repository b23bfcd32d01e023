/*
 * Checks the digest index with random 32-byte digests from seeded generators: an empty index finds
 * nothing; 5000 insertions, which make the table grow several times, are all found with their ids;
 * fresh digests are not found; and adding a known digest again leaves its first id in place.
 */
#include "backend/digest_index.h"

#include <gtest/gtest.h>

#include <random>

namespace korvo::backend {
namespace {

DigestIndex::Digest digest_of(std::mt19937_64& rng) {
  DigestIndex::Digest d;
  for (auto& b : d) b = static_cast<uint8_t>(rng());
  return d;
}

TEST(DigestIndex, FindsWhatWasAddedAcrossGrowthAndNothingElse) {
  std::mt19937_64 rng(7);
  DigestIndex index;
  EXPECT_EQ(index.find(digest_of(rng)), index.end());  // empty
  std::vector<DigestIndex::Digest> added;
  for (int64_t id = 1; id <= 5000; ++id) {  // grows several times
    added.push_back(digest_of(rng));
    index.emplace(added.back(), id);
  }
  // Digests that share their first eight bytes (the slot's source) with a
  // stored one still tell apart.
  DigestIndex::Digest twin = added[10];
  // Flipping the last bit leaves the first eight bytes unchanged, so the twin gets the same home
  // slot as added[10] and can only be told apart by find()'s comparison of the whole digest.
  twin[31] ^= 1;
  index.emplace(twin, 9999);
  ASSERT_EQ(index.size(), 5001u);
  for (size_t i = 0; i < added.size(); ++i) {
    auto* e = index.find(added[i]);
    ASSERT_NE(e, index.end()) << i;
    EXPECT_EQ(e->second, static_cast<int64_t>(i + 1));
  }
  ASSERT_NE(index.find(twin), index.end());
  EXPECT_EQ(index.find(twin)->second, 9999);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(index.find(digest_of(rng)), index.end());
}

TEST(DigestIndex, AddingAKnownDigestKeepsItsId) {
  std::mt19937_64 rng(8);
  DigestIndex index;
  auto d = digest_of(rng);
  index.emplace(d, 3);
  index.emplace(d, 4);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find(d)->second, 3);
}

}  // namespace
}  // namespace korvo::backend
