#include "backend/postings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "backend/interleaved_segments.h"
#include "backend/terms.h"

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
  first.reserve(1 << 20);  // room made with terms in it loses none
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

// Terms that differ only past their first eight bytes, only in length, or
// that share a head padded with zero bytes each get a number of their own,
// and keep it as the table grows or is made room in.
TEST(Postings, TermTableNumbersEachTermOnce) {
  std::vector<std::string> terms = {"a",
                                    "ab",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefghi",
                                    "abcdefghj",
                                    "abcdefgh_x",
                                    "abcdefgh_y",
                                    std::string("ab\0", 3),
                                    std::string("ab\0\0", 4)};
  for (int i = 0; i < 5000; ++i) terms.push_back("term" + std::to_string(i));
  TermTable table;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) table.reserve(100000);  // moves every slot
    for (size_t i = 0; i < terms.size(); ++i) {
      bool fresh = false;
      ASSERT_EQ(table.intern(terms[i], fresh), i) << ::testing::PrintToString(terms[i]);
      EXPECT_EQ(fresh, pass == 0) << ::testing::PrintToString(terms[i]);
      EXPECT_EQ(table.term(static_cast<uint32_t>(i)), terms[i]);
    }
  }
  EXPECT_EQ(table.size(), terms.size());

  // In byte order (bytes as unsigned), also among those the first eight
  // bytes cannot tell apart.
  for (const char* t : {"\xc3\xa9t\xc3\xa9", "zz", "abcdefgh\xff", "abcdefgh\x01", "Z"}) {
    bool fresh = false;
    table.intern(t, fresh);
    terms.push_back(t);
  }
  std::vector<std::string> sorted;
  for (uint32_t n : table.sorted()) sorted.emplace_back(table.term(n));
  std::vector<std::string> expected = terms;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
}

TEST(Postings, AppendsAListAfterAnother) {
  auto encoded = [](std::vector<uint64_t> ids) {
    std::string d;
    EXPECT_TRUE(encode(ids, d));
    return d;
  };
  std::string data;
  uint64_t last = 0;
  ASSERT_TRUE(append_list(data, last, encoded({3, 200})));
  ASSERT_TRUE(append_list(data, last, ""));
  ASSERT_TRUE(append_list(data, last, encoded({201, 100000})));
  EXPECT_EQ(last, 100000u);
  EXPECT_EQ(decode(data).value(), (std::vector<uint64_t>{3, 200, 201, 100000}));
  // A part that does not start after the list, or is malformed, changes nothing.
  for (const std::string& bad : {encoded({100000}), encoded({5}), std::string("\x85"),
                                 encoded({200001}) + std::string("\x00", 1)}) {
    auto r = append_list(data, last, bad);
    EXPECT_FALSE(r) << ::testing::PrintToString(bad);
    EXPECT_EQ(last, 100000u);
    EXPECT_EQ(decode(data).value(), (std::vector<uint64_t>{3, 200, 201, 100000}));
  }
}

// Lists gathered upload by upload, either as ids or as encoded lists,
// come out sorted by term, each term's ids joined in order.
TEST(Postings, SegmentBuilderJoinsEachTermsIdsInOrder) {
  SegmentBuilder segment;
  ASSERT_TRUE(segment.add("beta", std::vector<uint64_t>{3, 200}));
  ASSERT_TRUE(segment.add("alpha", std::vector<uint64_t>{7}));
  ASSERT_TRUE(segment.add("beta", std::vector<uint64_t>{}));
  std::string later;
  ASSERT_TRUE(encode(std::vector<uint64_t>{201, 100000}, later));
  ASSERT_TRUE(segment.add(EncodedLists{{"beta", later}}));
  ASSERT_TRUE(segment.add("alpha", std::vector<uint64_t>{100001, 100002}));
  // Ids out of order, or not after the term's last one, add nothing.
  for (const auto& bad :
       std::vector<std::vector<uint64_t>>{{100000}, {2}, {300000, 300000}, {300002, 300001}}) {
    EXPECT_FALSE(segment.add("beta", bad)) << ::testing::PrintToString(bad);
  }
  EXPECT_FALSE(segment.add("gamma", std::vector<uint64_t>{5, 4}));
  const EncodedLists lists = segment.take_sorted();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].first, "alpha");
  EXPECT_EQ(decode(lists[0].second).value(), (std::vector<uint64_t>{7, 100001, 100002}));
  EXPECT_EQ(lists[1].first, "beta");
  EXPECT_EQ(decode(lists[1].second).value(), (std::vector<uint64_t>{3, 200, 201, 100000}));
  EXPECT_EQ(segment.bytes(), 0u);
  EXPECT_TRUE(segment.take_sorted().empty());
}

// Terms with one porter stem share a list, as they share a term in a
// "porter korvo_terms" FTS5 table.
TEST(Postings, StemmedListsUniteTermsOfOneStem) {
  Builder b;
  b.add_terms("parsing connect", 1);
  b.add_terms("parse", 2);
  b.add_terms("parses connections", 3);
  auto lists = b.take_stemmed();
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].term, "connect");
  EXPECT_EQ((*lists)[0].ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ((*lists)[1].term, "pars");
  EXPECT_EQ((*lists)[1].ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(b.empty());
}

// FTS5 itself is the reference: whatever a "porter korvo_terms" table
// finds for a term, the stem finds in the lists.
TEST(Postings, StemsAreTheOnesFts5Matches) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(register_terms_tokenizer(*db));
  ASSERT_TRUE(
      db->exec("CREATE VIRTUAL TABLE t USING fts5(body, content='', detail=column, "
               "tokenize=\"porter korvo_terms\")"));
  const std::vector<std::string_view> words = {
      "connections", "connected",   "happiness",   "generalization", "relational", "ed",
      "sses",        "agreed",      "x1y2z3",      "ütf8",           "running",    "ab",
      "sky",         "oscillators", "conditional", "electriciti",    "hopefully",  "formality"};
  auto stems = stem_terms(words);
  ASSERT_TRUE(stems) << stems.error().message();
  ASSERT_EQ(stems->size(), words.size());
  auto insert = db->prepare("INSERT INTO t(rowid, body) VALUES(?1, ?2)");
  ASSERT_TRUE(insert);
  for (size_t i = 0; i < words.size(); ++i) {
    insert->reset();
    ASSERT_TRUE(insert->bind(1, static_cast<int64_t>(i + 1)).bind(2, words[i]).run());
  }
  auto match = db->prepare("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid");
  ASSERT_TRUE(match);
  for (size_t i = 0; i < words.size(); ++i) {
    // The stem itself, as a query, finds the word's row (and those of the
    // same stem): the stem is the term FTS5 keeps.
    std::set<int64_t> same;
    for (size_t j = 0; j < words.size(); ++j)
      if ((*stems)[j] == (*stems)[i]) same.insert(static_cast<int64_t>(j + 1));
    match->reset();
    match->bind(1, "\"" + std::string(words[i]) + "\"");
    std::set<int64_t> found;
    for (;;) {
      auto row = match->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      found.insert(match->column_int64(0));
    }
    EXPECT_EQ(found, same) << words[i] << " -> " << (*stems)[i];
  }
  EXPECT_FALSE(stem_terms(std::vector<std::string_view>{"two words"}));
}

// Snippets and their ids, one segment per upload.
using Uploads = std::vector<std::pair<std::vector<std::string>, std::vector<uint64_t>>>;
using ExpectedLists = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

void write_uploads(SegmentStore& store, const Uploads& uploads) {
  for (const auto& [snippets, ids] : uploads) {
    Builder b;
    for (size_t i = 0; i < ids.size(); ++i) b.add_terms(snippets[i], ids[i]);
    auto segment = write_segment(store, b.take_sorted(), ids.front(), ids.back());
    ASSERT_TRUE(segment) << segment.error().message();
  }
}

void expect_lists(SegmentStore& store, const ExpectedLists& expected, const char* when) {
  for (const auto& [term, ids] : expected) {
    auto got = read_list(store, term);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, ids) << term << " " << when;
  }
}

// Segments written one after another read back as one list per term, and
// merging them changes nothing a reader sees.
void read_back_before_and_after_merging(SqliteLayout layout);

// Both ways SQLite keeps the lists.
const std::pair<SqliteLayout, const char*> kLayouts[] = {{SqliteLayout::Rows, "rows"},
                                                         {SqliteLayout::Packs, "packs"}};

int64_t count_rows(Db& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->column_int64(0);
}

TEST(PostingSegments, ReadBackAsOneListBeforeAndAfterMerging) {
  for (const auto& [layout, name] : kLayouts) {
    SCOPED_TRACE(name);
    read_back_before_and_after_merging(layout);
  }
}

void read_back_before_and_after_merging(SqliteLayout layout) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(SqliteSegments::create_tables(*db, layout));
  SqliteSegments store(*db, layout);
  const Uploads uploads = {
      {{"alpha beta", "beta"}, {10, 11}},
      {{"gamma", "alpha gamma"}, {20, 21}},
      {{"alpha"}, {30}},
      {{"beta zeta"}, {40}},
  };
  ASSERT_NO_FATAL_FAILURE(write_uploads(store, uploads));
  const ExpectedLists expected = {{"alpha", {10, 21, 30}},
                                  {"beta", {10, 11, 40}},
                                  {"gamma", {20, 21}},
                                  {"zeta", {40}},
                                  {"delta", {}}};
  auto check = [&](const char* when) { expect_lists(store, expected, when); };
  check("as written");
  auto segments = store.segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 4u);
  ASSERT_TRUE(merge_segments(store, std::span(*segments).subspan(1, 2)));
  check("after merging the middle two");
  segments = store.segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  EXPECT_EQ((*segments)[1].first_id, 20u);
  EXPECT_EQ((*segments)[1].last_id, 30u);
  ASSERT_TRUE(merge_segments(store, *segments));
  check("after merging all");
  if (layout == SqliteLayout::Rows) {
    EXPECT_EQ(count_rows(*db, "SELECT count(*) FROM postings"), 4);  // one row per term
  } else {
    EXPECT_EQ(count_rows(*db, "SELECT count(*) FROM posting_packs"), 1);  // all in one pack
  }

  // A segment whose ids do not follow the stored ones is refused.
  Builder late;
  late.add_terms("alpha", 25);
  auto refused = write_segment(store, late.take_sorted(), 25, 25);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("do not follow"));
  check("after a refused segment");

  auto progress = store.progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->indexed_id, 0);
  ASSERT_TRUE(store.set_progress({7, 120}));
  progress = store.progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->indexed_id, 7);
  EXPECT_EQ(progress->snippets, 120);
}

// Thousands of terms, one list longer than a pack: each term is found in
// the pack that holds it (the first, one in the middle, the last), terms
// between or beyond the stored ones are not, before and after merging.
TEST(PostingSegments, ManyTermsAcrossPacks) {
  for (const auto& [layout, name] : kLayouts) {
    SCOPED_TRACE(name);
    auto db = Db::open(":memory:");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(SqliteSegments::create_tables(*db, layout));
    SqliteSegments store(*db, layout);
    auto term_of = [](int i) {
      std::string t = std::to_string(10000 + i);
      return "t" + t.substr(1);
    };
    std::map<std::string, std::vector<uint64_t>> expected;
    // Three segments; term i is in each segment k with (i + k) % 3 != 0,
    // "common" in every snippet (a list of several kilobytes).
    for (uint64_t k = 0; k < 3; ++k) {
      Builder b;
      const uint64_t first = k * 10000 + 1;
      for (uint64_t id = first; id < first + 3000; ++id) {
        b.add("common", id);
        expected["common"].push_back(id);
      }
      for (int i = 0; i < 3000; ++i) {
        if ((i + static_cast<int>(k)) % 3 == 0) continue;
        const uint64_t id = first + static_cast<uint64_t>(i);
        b.add(term_of(i), id);
        expected[term_of(i)].push_back(id);
      }
      auto segment = write_segment(store, b.take_sorted(), first, first + 2999);
      ASSERT_TRUE(segment) << segment.error().message();
    }
    if (layout == SqliteLayout::Packs) {
      const int64_t packs = count_rows(*db, "SELECT count(*) FROM posting_packs");
      EXPECT_GT(packs, 6);     // several per segment
      EXPECT_LT(packs, 1000);  // far fewer than the terms
    }
    auto check = [&](const char* when) {
      for (const auto& [term, ids] : expected) {
        auto got = read_list(store, term);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, ids) << term << " " << when;
      }
      for (const char* absent : {"a", "t0100x", "t1", "t29999", "zzz", "common0"}) {
        auto got = read_list(store, absent);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->empty()) << absent << " " << when;
      }
    };
    check("as written");
    auto segments = store.segments();
    ASSERT_TRUE(segments);
    ASSERT_TRUE(merge_segments(store, *segments));
    check("after merging");
  }
}

// A pack whose entries run past its end gives an error, not a crash.
TEST(PostingSegments, AMalformedPackIsAnError) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(SqliteSegments::create_tables(*db, SqliteLayout::Packs));
  ASSERT_TRUE(
      db->exec("INSERT INTO posting_segments VALUES(1, 1, 9, 10);"
               "INSERT INTO posting_packs VALUES(1, 'alpha', x'05616c70686109');"));
  SqliteSegments store(*db, SqliteLayout::Packs);
  auto got = read_list(store, "alpha");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("malformed posting pack"));
  auto cursor = store.open_segment(1);
  ASSERT_TRUE(cursor);
  std::string_view term, data;
  auto next = (*cursor)->next(term, data);
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().message(), ::testing::HasSubstr("malformed posting pack"));
}

// Segments written at once by several processes, whose ids come from one
// sequence, overlap: a term's list is merged by id when read and merged.
TEST(PostingSegments, OverlappingSegmentsOfAnInterleavedStoreMergeById) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(SqliteSegments::create_tables(*db));
  // The SQLite statements, but segments may overlap as on a shared server.
  SqliteSegments sqlite(*db);
  InterleavedSegments store(sqlite);
  // Two writers' uploads: ids 10..40 and 20..30 overlap, 50 follows.
  const Uploads uploads = {
      {{"alpha", "beta", "alpha"}, {10, 25, 40}},
      {{"alpha beta", "beta"}, {20, 30}},
      {{"alpha"}, {50}},
  };
  ASSERT_NO_FATAL_FAILURE(write_uploads(store, uploads));
  const ExpectedLists expected = {
      {"alpha", {10, 20, 40, 50}}, {"beta", {20, 25, 30}}, {"gamma", {}}};
  auto check = [&](const char* when) { expect_lists(store, expected, when); };
  check("as written");
  auto segments = store.segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 3u);
  ASSERT_TRUE(merge_segments(store, std::span(*segments).subspan(0, 2)));
  check("after merging the overlapping two");
  segments = store.segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].first_id, 10u);
  EXPECT_EQ((*segments)[0].last_id, 40u);
  ASSERT_TRUE(merge_segments(store, *segments));
  check("after merging all");
}

TEST(PostingSegments, MergesTheCheapestNeighboursOnlyWhenTooMany) {
  auto of_sizes = [](std::vector<int64_t> sizes) {
    std::vector<SegmentInfo> out;
    for (size_t i = 0; i < sizes.size(); ++i)
      out.push_back({static_cast<int64_t>(i + 1), i * 10, i * 10 + 9, sizes[i]});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    size_t most, run;
    std::optional<std::pair<size_t, size_t>> expected;
  };
  const std::vector<Case> cases = {
      {"few enough", {5, 5, 5}, 3, 2, std::nullopt},
      {"the small newest ones", {100, 90, 80, 1, 2, 3}, 4, 3, std::make_pair(3u, 6u)},
      {"small ones between large", {100, 1, 1, 100, 50}, 4, 2, std::make_pair(1u, 3u)},
      {"a run longer than the segments", {4, 4, 4}, 2, 10, std::make_pair(0u, 3u)},
      {"at least two", {9, 1, 1}, 2, 1, std::make_pair(1u, 3u)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_merge(of_sizes(c.sizes), c.most, c.run), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvo::backend::postings
