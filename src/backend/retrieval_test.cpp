#include "backend/retrieval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "backend/pg_test_support.h"
#include "backend/test_support.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// Every case runs on both storage engines.
class RetrievalTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<BlobStore>> b = fail("no store");
    if (GetParam() == testing::Engine::kPostgres) {
      KORVO_REQUIRE_POSTGRES();
      auto pool = testing::open_migrated_pool(database_.url());
      ASSERT_TRUE(pool) << pool.error().message();
      pool_ = std::move(*pool);
      b = BlobStore::open(*pool_);
    } else {
      auto d = Database::open(dir_.path() / "db.sqlite3", register_retrieval_functions);
      ASSERT_TRUE(d) << d.error().message();
      db_ = std::move(*d);
      b = BlobStore::open(*db_);
    }
    ASSERT_TRUE(b) << b.error().message();
    blobs_ = std::move(*b);
    engine_ = std::make_unique<RetrievalEngine>(*blobs_);
  }

  std::vector<std::string> put(std::vector<BlobInput> batch) {
    auto names = blobs_->put(batch);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<std::string>{};
  }

  // Uploads every file of the fixture project as one blob each.
  std::vector<std::string> put_fixture_project() {
    std::filesystem::path root =
        std::filesystem::path(KORVO_SOURCE_DIR) / "src/backend/testdata/project";
    std::vector<BlobInput> batch;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      batch.push_back({std::filesystem::relative(e.path(), root).generic_string(), ss.str()});
    }
    EXPECT_GE(batch.size(), 6u);
    return put(batch);
  }

  std::vector<Hit> search(std::string_view query, const std::vector<std::string>& names,
                          size_t limit = 10, const std::vector<std::string>& excluded = {}) {
    auto hits = engine_->search(query, names, limit, excluded);
    EXPECT_TRUE(hits) << hits.error().message();
    return hits ? *hits : std::vector<Hit>{};
  }

  TempDir dir_;
  testing::TestDatabase database_{GetParam()};
  std::unique_ptr<PgPool> pool_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<RetrievalEngine> engine_;
};

TEST_P(RetrievalTest, NaturalLanguageQueriesFindTheRightFileFirst) {
  auto names = put_fixture_project();
  struct Case {
    const char* query;
    const char* file;
  } cases[] = {
      {"Where do we parse the HTTP request line and header fields?", "src/http/request_parser.cpp"},
      {"how long do we wait before retrying a failed upload when rate limited",
       "src/net/retry_policy.cpp"},
      {"check the bearer token in the Authorization header", "src/auth/bearer_token.cpp"},
      {"open the sqlite database and insert a document", "src/store/sqlite_store.cpp"},
      {"render the list of documents with a delete button", "src/ui/render_list.js"},
      {"RetryPolicy::should_retry", "src/net/retry_policy.cpp"},
      {"parseRequestLine", "src/http/request_parser.cpp"},  // camelCase finds snake_case
      {"tests of verify_bearer", "src/auth/bearer_token_test.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = search(c.query, names);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].path, c.file);
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i].score, hits[i - 1].score);
  }
}

TEST_P(RetrievalTest, SearchesOnlyTheListedBlobs) {
  auto old_names = put({{"src/codec.c", "int decode_frame(void) { return frame_header(); }\n"}});
  auto new_names = put({{"src/codec.c", "int decode_frame(void) { return 0; }\n"},
                        {"src/other.c", "int unrelated(void);\n"}});
  std::vector<std::string> listed = {new_names[0], new_names[1], std::string(64, 'f'), "junk", ""};
  auto hits = search("frame header", listed);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].blob_name, new_names[0]);
  EXPECT_EQ(hits[0].text, "int decode_frame(void) { return 0; }");

  // deleted_blobs take names back out of the listed set.
  EXPECT_TRUE(search("frame header", listed, 10, {new_names[0]}).empty());
  // Nothing listed, or nothing known: nothing found.
  EXPECT_TRUE(search("frame", {}).empty());
  EXPECT_TRUE(search("frame", {std::string(64, 'a')}).empty());
  // A blob never listed is never found, however well it matches.
  EXPECT_TRUE(search("frame_header", {new_names[1]}).empty());
  EXPECT_EQ(search("frame_header", old_names).size(), 1u);
}

TEST_P(RetrievalTest, QueriesThatLookLikeSqlOrSearchSyntaxAreJustWords) {
  auto names = put({{"a.sql", "SELECT name FROM users WHERE id = 1;\n"}});
  for (const char* q : {"'; DROP TABLE blobs; --", "name\" OR \"x", "NEAR(users id)", "*", "",
                        "\"unterminated", "users AND NOT id", "id:1 ^name"}) {
    SCOPED_TRACE(q);
    auto hits = engine_->search(q, names, 10);
    ASSERT_TRUE(hits) << hits.error().message();
  }
  EXPECT_EQ(search("users AND NOT id", names).size(), 1u);
  EXPECT_EQ(blobs_->size(), 1u);
}

// Lines numbered 1..n, each naming its number: "line 7 marker_7".
std::string numbered_lines(int from, int to, const std::string& crlf = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += crlf;
    out += "line " + std::to_string(i) + " marker_" + std::to_string(i);
  }
  return out;
}

TEST_P(RetrievalTest, LineNumbersCountFromTheChunksFirstLineInTheOriginalFile) {
  // A 1000-line file split at 400 lines: chunks of 400, 400 and 200 lines.
  auto names = put({{"big.txt#chunk1of3", numbered_lines(1, 400)},
                    {"big.txt#chunk2of3", numbered_lines(401, 800)},
                    {"big.txt#chunk3of3", numbered_lines(801, 1000)},
                    {"small.txt", numbered_lines(1, 90, "\r\n") + "\r\n"}});
  struct Case {
    const char* query;
    std::vector<std::string> listed;
    const char* path;
    int line;
  } cases[] = {
      {"marker_17", names, "big.txt", 17},
      {"marker_555", names, "big.txt", 555},
      // The last chunk learns the chunk size from a listed sibling.
      {"marker_950", names, "big.txt", 950},
      {"marker_42", {names[3]}, "small.txt", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = search(c.query, c.listed);
    ASSERT_FALSE(hits.empty());
    const Hit& h = hits[0];
    EXPECT_EQ(h.path, c.path);
    ASSERT_LE(h.start_line, c.line);
    ASSERT_GE(h.end_line, c.line);
    // The text holds exactly the named lines, without "\r".
    auto lines = strings::split(h.text, '\n');
    ASSERT_EQ(static_cast<int64_t>(lines.size()), h.end_line - h.start_line + 1);
    EXPECT_EQ(lines[c.line - h.start_line],
              "line " + std::to_string(c.line) + " marker_" + std::to_string(c.line));
    EXPECT_EQ(h.text.find('\r'), std::string::npos);
  }
  // Without a listed sibling the last chunk assumes the usual 800 lines per chunk.
  auto alone = put({{"solo.txt#chunk2of2", numbered_lines(1, 10)}});
  auto hits = search("marker_3", alone);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start_line, 801);
}

TEST_P(RetrievalTest, CommonTermsGiveWayToRareOnesInALargeIndex) {
  // "widget" is in every file, "zebra" and "quokka" in one each.
  std::vector<BlobInput> batch;
  for (int i = 0; i < 40; ++i)
    batch.push_back({"w" + std::to_string(i) + ".c", "widget widget setup\n"});
  batch.push_back({"zoo/zebra.c", "widget zebra stripes\n"});
  batch.push_back({"zoo/quokka.c", "quokka smiles\n"});
  std::vector<std::string> names = put(batch);
  ASSERT_EQ(names.size(), 42u);

  // Room for about 10 ranked snippets: "widget" is left out, the rare
  // terms are still searched, and a lone common term is never dropped.
  RetrievalEngine small(*blobs_, 10);
  auto hits = small.search("widget zebra quokka", names, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  std::set<std::string> paths{(*hits)[0].path, (*hits)[1].path};
  EXPECT_EQ(paths, (std::set<std::string>{"zoo/zebra.c", "zoo/quokka.c"}));
  auto common = small.search("widget", names, 100);
  ASSERT_TRUE(common);
  EXPECT_EQ(common->size(), 41u);

  // New blobs make the counts stale: a file added later is found, and once
  // "zebra" is common it gives way too.
  std::vector<BlobInput> more;
  for (int i = 0; i < 20; ++i) more.push_back({"z" + std::to_string(i) + ".c", "zebra herd\n"});
  more.push_back({"zoo/okapi.c", "okapi quokka\n"});
  auto added = put(more);
  names.insert(names.end(), added.begin(), added.end());
  hits = small.search("zebra quokka", names, 10);
  ASSERT_TRUE(hits);
  std::set<std::string> found;
  for (const Hit& h : *hits) found.insert(h.path);
  EXPECT_EQ(found, (std::set<std::string>{"zoo/quokka.c", "zoo/okapi.c"}));
}

TEST(FormatRetrieval, StaysWithinTheBudgetAndCutsAtLineEnds) {
  std::vector<Hit> hits = {
      {"a.go", "n1", 10, 12, "alpha\nbeta\ngamma", 3.0},
      {"b/ü.go", "n2", 1, 2, "ünï\ncode", 2.0},
  };
  std::string full = format_retrieval(hits, 20000);
  EXPECT_EQ(full,
            "Path: a.go (lines 10-12)\nalpha\nbeta\ngamma\n\n"
            "Path: b/ü.go (lines 1-2)\nünï\ncode");
  EXPECT_EQ(format_retrieval({}, 20000), "");

  size_t full_chars = utf8::length(full);
  EXPECT_EQ(format_retrieval(hits, full_chars), full);  // exactly fits: characters, not bytes
  // One character short: the last line of the second hit goes, its header follows.
  EXPECT_EQ(format_retrieval(hits, full_chars - 1),
            "Path: a.go (lines 10-12)\nalpha\nbeta\ngamma\n\n"
            "Path: b/ü.go (lines 1-1)\nünï");
  // Room for the first header and one line only.
  EXPECT_EQ(format_retrieval(hits, 30), "Path: a.go (lines 10-10)\nalpha");
  // Not even one line fits.
  EXPECT_EQ(format_retrieval(hits, 10), "");
  for (size_t budget = 0; budget < full_chars + 3; ++budget) {
    SCOPED_TRACE(budget);
    std::string out = format_retrieval(hits, budget);
    EXPECT_LE(utf8::length(out), budget);
    EXPECT_TRUE(utf8::is_valid(out));
    if (!out.empty()) {
      EXPECT_THAT(out, StartsWith("Path: a.go (lines 10-1"));
    }
  }
}

TEST_P(RetrievalTest, NeighbouringSnippetsMergeIntoOneHit) {
  // 90 lines: snippets 1-30, 31-60, 61-90; the query matches lines 29 and 33.
  std::string text = numbered_lines(1, 90);
  text.replace(text.find("marker_29"), 9, "needle_a");
  text.replace(text.find("marker_33"), 9, "needle_b");
  auto names = put({{"n.txt", text}});
  auto hits = search("needle_a needle_b", names);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start_line, 1);
  EXPECT_EQ(hits[0].end_line, 60);
  EXPECT_THAT(hits[0].text, HasSubstr("needle_a"));
  EXPECT_THAT(hits[0].text, HasSubstr("needle_b"));
}

TEST_P(RetrievalTest, WordsStandingTogetherFindTheDefiningFile) {
  // The defining file says the question's words once, together, in the
  // comment above the definition; the other file uses them often, apart.
  std::string defining =
      "#include <linux/cpuset.h>\n\n"
      "/**\n"
      " * update_cpumask - update the cpus allowed mask of a cpuset and all tasks in it\n"
      " * @cs: the cpuset to consider\n"
      " */\n"
      "static int update_cpumask(struct cpuset *cs, const char *buf)\n{\n"
      "  return apply(cs, buf);\n}\n";
  std::string scattered;
  for (int i = 0; i < 12; ++i) {
    scattered += "static void step" + std::to_string(i) + "(void)\n{\n";
    scattered += "  update_stats(tasks);\n  check(cpus);\n  set(mask);\n  note(cpuset);\n";
    scattered += "  allowed = in_range(all);\n}\n";
  }
  std::vector<BlobInput> batch = {{"kernel/cgroup/cpuset.c", defining},
                                  {"kernel/sched/core.c", scattered}};
  for (int i = 0; i < 30; ++i)
    batch.push_back(
        {"drivers/x" + std::to_string(i) + ".c", "int update(void) { return mask; }\n"});
  auto names = put(batch);
  auto hits = search("update the cpus allowed mask of a cpuset and all tasks in it", names);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "kernel/cgroup/cpuset.c");
  EXPECT_THAT(hits[0].text, HasSubstr("static int update_cpumask"));
}

TEST_P(RetrievalTest, IdentifiersJoinQueryWordsAcrossAStopWordInEitherOrder) {
  // "split a URL" is urlsplit in the code; the other files hold both words,
  // apart.
  std::vector<BlobInput> batch = {
      {"urllib/parse.py", "def urlsplit(address):\n    return address.partition('#')\n"}};
  std::string apart = "def f(text):\n    return text.split(',')\n";
  for (int i = 0; i < 20; ++i) apart += "\ndef g" + std::to_string(i) + "():\n    pass\n";
  apart += "\ndef h(url):\n    return url\n";
  for (int i = 0; i < 20; ++i) batch.push_back({"other/f" + std::to_string(i) + ".py", apart});
  auto names = put(batch);
  auto hits = search("split a URL into its components", names);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "urllib/parse.py");
}

TEST_P(RetrievalTest, TermStatisticsComeFromTheListedBlobsOnly) {
  // In the small project "alpha" is rare and "beta" common; a large
  // neighbour uses "alpha" everywhere. Its size must not change the small
  // project's ranking.
  std::vector<BlobInput> small = {{"small/a.c", "int alpha;\n"}};
  for (int i = 0; i < 6; ++i)
    small.push_back({"small/b" + std::to_string(i) + ".c", "int beta;\n"});
  auto small_names = put(small);
  auto ranking = [&] {
    std::vector<std::string> paths;
    for (const Hit& h : search("alpha beta", small_names)) paths.push_back(h.path);
    return paths;
  };
  auto alone = ranking();
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone[0], "small/a.c");

  std::vector<BlobInput> large;
  for (int i = 0; i < 300; ++i)
    large.push_back({"large/f" + std::to_string(i) + ".c", "alpha alpha delta\n"});
  auto large_names = put(large);
  EXPECT_EQ(ranking(), alone);
  // And the large project's own search sees only its own files.
  for (const Hit& h : search("alpha beta", large_names))
    EXPECT_THAT(h.path, ::testing::StartsWith("large/"));
}

TEST_P(RetrievalTest, CompressedContentComesBackLineForLine) {
  // Long enough to be stored compressed; lines numbered to check the slice.
  std::string text = numbered_lines(1, 300);
  text.replace(text.find("marker_250"), 10, "needle_zz");
  auto names = put({{"long.txt", text}});
  auto hits = search("needle_zz", names);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_LE(hits[0].start_line, 250);
  EXPECT_GE(hits[0].end_line, 250);
  auto lines = strings::split(hits[0].text, '\n');
  EXPECT_EQ(lines[250 - hits[0].start_line], "line 250 needle_zz");
  EXPECT_EQ(lines[0], "line " + std::to_string(hits[0].start_line) + " marker_" +
                          std::to_string(hits[0].start_line));
}

INSTANTIATE_TEST_SUITE_P(Engines, RetrievalTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

}  // namespace
}  // namespace korvo::backend
