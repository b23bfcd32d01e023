#include "backend/postings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::backend::postings {
namespace {

TEST(Postings, EncodesAndDecodesIncreasingIds) {
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {0},
      {1, 2, 3},
      {127, 128, 16383, 16384},
      {uint64_t{1} << 40, (uint64_t{1} << 40) + 1},
      {5, UINT64_MAX},
  };
  for (const auto& ids : cases) {
    std::string data;
    ASSERT_TRUE(encode(ids, data));
    auto back = decode(data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, ids);
  }
  // Deltas, not ids: neighbouring snippets cost a byte each.
  std::string data;
  ASSERT_TRUE(encode(std::vector<uint64_t>{1000000, 1000001, 1000002}, data));
  EXPECT_EQ(data.size(), 3u + 2u);
}

TEST(Postings, RefusesWhatItCannotRepresent) {
  std::string data = "x";
  EXPECT_FALSE(encode(std::vector<uint64_t>{3, 3}, data));
  EXPECT_FALSE(encode(std::vector<uint64_t>{4, 2}, data));
  EXPECT_EQ(data, "x");  // nothing appended

  struct Case {
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"\x85", "truncated"},
      {std::string("\x01\x00", 2), "not increasing"},
      {std::string(10, '\xff') + "\x01", "too large"},
      {std::string(9, '\xff') + "\x7f", "too large"},
      {std::string(9, '\xff') + "\x01" + "\x01", "id too large"},
  };
  for (const auto& c : cases) {
    auto ids = decode(c.bytes);
    ASSERT_FALSE(ids) << ::testing::PrintToString(c.bytes);
    EXPECT_THAT(ids.error().message(), ::testing::HasSubstr(c.error));
  }
}

TEST(Postings, UnitesAndIntersects) {
  std::vector<uint64_t> a = {1, 4, 9, 12}, b = {2, 4, 12, 30};
  EXPECT_EQ(unite(a, b), (std::vector<uint64_t>{1, 2, 4, 9, 12, 30}));
  EXPECT_EQ(intersect(a, b), (std::vector<uint64_t>{4, 12}));
  EXPECT_TRUE(intersect(a, {}).empty());
}

TEST(Postings, FirstMatchesOfAnyOrEveryListThatAreKept) {
  const std::vector<std::vector<uint64_t>> lists = {{1, 3, 5, 7, 9}, {3, 4, 7, 10}, {2, 3, 7, 8}};
  auto odd = [](uint64_t id) { return id % 2 == 1; };
  auto every = [](uint64_t) { return true; };
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> lists;
    bool all;
    size_t limit;
    std::function<bool(uint64_t)> keep;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"any, each id once", lists, false, 100, every, {1, 2, 3, 4, 5, 7, 8, 9, 10}},
      {"any, stops at the limit", lists, false, 3, every, {1, 2, 3}},
      {"any, only kept ids count", lists, false, 3, odd, {1, 3, 5}},
      {"all", lists, true, 100, every, {3, 7}},
      {"all, only kept ids", {{2, 3, 4}, {2, 4}}, true, 100, odd, {}},
      {"all, stops at the limit", lists, true, 1, every, {3}},
      {"one list", {{4, 6}}, true, 100, every, {4, 6}},
      {"an empty list leaves nothing for all", {{1, 2}, {}}, true, 100, every, {}},
      {"no lists", {}, false, 100, every, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_matches(c.lists, c.all, c.limit, c.keep), c.expected) << c.name;
  }
  EXPECT_EQ(count_kept(lists[1], odd), 2u);
}

TEST(Postings, BuilderKeepsEachIdOncePerTermInOrder) {
  Builder first;
  first.add_terms("alpha beta alpha", 10);
  first.add_terms(" beta  ", 11);
  Builder later;
  later.add_terms("gamma alpha", 20);
  first.merge(std::move(later));
  EXPECT_TRUE(later.empty());
  auto lists = first.take_sorted();
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(lists.size(), 3u);
  auto ids_of = [&](size_t i) {
    auto ids = decode(lists[i].second);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<uint64_t>{};
  };
  EXPECT_EQ(lists[0].first, "alpha");
  EXPECT_EQ(ids_of(0), (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(lists[1].first, "beta");
  EXPECT_EQ(ids_of(1), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(lists[2].first, "gamma");
  EXPECT_EQ(ids_of(2), (std::vector<uint64_t>{20}));
}

// Segments written one after another read back as one list per term, and
// merging them changes nothing a reader sees.
TEST(PostingSegments, ReadBackAsOneListBeforeAndAfterMerging) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(create_tables(*db));
  const std::vector<std::pair<std::vector<std::string>, std::vector<uint64_t>>> uploads = {
      {{"alpha beta", "beta"}, {10, 11}},
      {{"gamma", "alpha gamma"}, {20, 21}},
      {{"alpha"}, {30}},
  };
  for (const auto& [snippets, ids] : uploads) {
    Builder b;
    for (size_t i = 0; i < ids.size(); ++i) b.add_terms(snippets[i], ids[i]);
    auto segment = write_segment(*db, b.take_sorted(), ids.front(), ids.back());
    ASSERT_TRUE(segment) << segment.error().message();
  }
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> expected = {
      {"alpha", {10, 21, 30}}, {"beta", {10, 11}}, {"gamma", {20, 21}}, {"delta", {}}};
  auto check = [&] {
    for (const auto& [term, ids] : expected) {
      auto got = read_list(*db, term);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, ids) << term;
    }
  };
  check();
  ASSERT_TRUE(merge_segments(*db, 1, 2));
  check();
  ASSERT_TRUE(merge_segments(*db, 1, 3));
  check();
  auto rows = db->prepare("SELECT count(*), count(DISTINCT segment) FROM postings");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->step());
  EXPECT_EQ(rows->column_int64(0), 3);  // one row per term
  EXPECT_EQ(rows->column_int64(1), 1);

  // A segment whose ids do not follow the stored ones is refused.
  Builder late;
  late.add_terms("alpha", 25);
  auto refused = write_segment(*db, late.take_sorted(), 25, 25);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("do not follow"));
  check();
}

}  // namespace
}  // namespace korvo::backend::postings
