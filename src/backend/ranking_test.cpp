/*
 * Checks the ranking functions through what they promise relative to one another rather than
 * through fixed scores. Most tests turn a query string into words with weight 1 and score a whole
 * text, so only position, proximity and structure separate the results. Paired texts must order
 * one above the other, while `idf`, `file_score` and `path_factor` are checked by ordering or by
 * bounds. `rough_stem` is checked by which words must and must not share a stem.
 */
#include "backend/ranking.h"

#include <gtest/gtest.h>

#include "backend/terms.h"

namespace korvo::backend {
namespace {

std::vector<QueryWord> words_of(std::string_view query) { return query_words(query_terms(query)); }

// Scores every line of `text`; a final "\n" adds no empty line, since `split_lines` stops at the
// end.
double score(std::string_view text, std::string_view query) {
  auto lines = split_lines(text);
  return score_lines(lines, 0, lines.size(), words_of(query));
}

TEST(Ranking, WordsThatStandTogetherOutweighTheSameWordsApart) {
  struct Case {
    const char* what;
    const char* query;
    const char* better;
    const char* worse;
  } cases[] = {
      {"one line against lines far apart", "flush dirty pages",
       "/* flush the dirty pages of a mapping */\nint a;\nint b;\nint c;\nint d;\n",
       "/* flush */\nint a;\nint b;\n/* dirty */\nint c;\nint d;\n/* pages */\n"},
      {"a phrase against the same line shuffled", "page cache readahead",
       "x = 1; /* page cache readahead */ y = 2; z = 3;\n",
       "readahead x = 1; cache y = 2; z = 3; page\n"},
      {"an identifier joining the words", "update cpumask",
       "static int update_cpumask(struct cpuset *cs)\n{\n  return 0;\n}\n",
       "static int refresh(struct cpuset *cs)\n{\n  update(cs);\n  use(cs->cpumask);\n}\n"},
      {"a definition with its comment above against a mere use", "allocate a socket buffer",
       "/**\n * allocate a socket buffer\n */\nstruct sk_buff *alloc_skb(unsigned int "
       "size)\n{\n}\n",
       "void f(void)\n{\n  /* we allocate here */\n  g();\n  socket_thing();\n  buffer_x();\n}\n"},
      {"more of the query's words", "retry failed upload", "retry the failed upload\n",
       "retry later\n"},
      {"a docstring below a definition against the same string elsewhere", "parse header value",
       "class Reader:\n    def get(self, name):\n        \"\"\"Parse the header value.\"\"\"\n"
       "        return 1\n",
       "class Reader:\n    x = 1\n    \"\"\"Parse the header value.\"\"\"\n        return 1\n"},
      {"a docstring after a signature of several lines", "parse header value",
       "def get(self,\n        name):\n    r'''\n    Parse the header value.\n    '''\n",
       "def get(self,\n        name): pass\n    r'''\n    Parse the header value.\n    '''\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double better = score(c.better, c.query), worse = score(c.worse, c.query);
    EXPECT_GT(better, worse) << better << " vs " << worse;
    // The weaker text must still score above zero, so each pair compares two real matches and not
    // a match against an empty one.
    EXPECT_GT(worse, 0);
  }
}

// [3, 9) is clamped to [3, 3) and scores 0. An empty query and an empty text (no lines at all)
// also score 0.
TEST(Ranking, ScoresOnlyTheRangeAndNothingWithoutQueryWords) {
  std::string text = "alpha beta\nnothing here\nmore nothing\n";
  auto lines = split_lines(text);
  auto words = words_of("alpha beta");
  EXPECT_GT(score_lines(lines, 0, 1, words), 0);
  EXPECT_EQ(score_lines(lines, 1, 3, words), 0);
  EXPECT_EQ(score_lines(lines, 3, 9, words), 0);  // past the end
  EXPECT_EQ(score_lines(lines, 0, 3, {}), 0);
  EXPECT_EQ(score("", "alpha"), 0);
}

TEST(Ranking, RareWordsWeighMore) {
  EXPECT_GT(idf(1, 1000), idf(10, 1000));
  EXPECT_GT(idf(10, 1000), idf(900, 1000));
  EXPECT_GT(idf(1000, 1000), 0);
  // With df = n = 0 this is log(1 + 0.5/0.5) = log 2.
  EXPECT_GT(idf(0, 0), 0);  // no division by zero
  // A line holding the rare word beats one holding the common word.
  auto lines = split_lines("common\nrare\n");
  auto words = words_of("common rare");
  words[0].weight = idf(900, 1000);
  words[1].weight = idf(2, 1000);
  EXPECT_GT(score_lines(lines, 1, 2, words), score_lines(lines, 0, 1, words));
}

// Worked values: {5, 4} gives 5 + 0.2·4 = 5.8, and {5, 1} gives 5.2. Eight 4s count only the first
// four: 4 + 0.8 + 0.4 + 0.2 = 5.4.
TEST(Ranking, EvidenceAddsUpButTheBestSnippetLeads) {
  EXPECT_GT(file_score({5, 4}), file_score({5}));
  EXPECT_GT(file_score({6}), file_score({5, 1}));
  // Many weak snippets never beat one much better one.
  EXPECT_GT(file_score({10}), file_score({4, 4, 4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(file_score({}), 0);
}

// The bounds mean: 1.0 when no path word matches; 0.75 for the test penalty alone; 0.8 for the
// prose penalty alone. "parse.mdx.c" ends in ".c", so it is not taken as prose.
TEST(Ranking, PathWordsAndTestFiles) {
  auto q = words_of("parse request header");
  struct Case {
    const char* path;
    const char* query;
    double min, max;
  } cases[] = {
      {"src/util/strings.c", "parse request header", 1.0, 1.0},
      {"src/http/request_parser.c", "parse request header", 1.1, 1.5},
      {"src/http/request_parser_test.c", "parse request header", 0.8, 1.2},
      {"tests/util/strings.c", "parse request header", 0.75, 0.75},
      {"tests/util/strings.c", "tests of the string helpers", 1.0, 1.5},
      {"Documentation/http/requests.rst", "parse request header", 0.8, 0.96},
      {"README.md", "parse request header", 0.8, 0.8},
      {"docs/http.md", "docs on parsing a request header", 1.0, 1.5},
      {"src/http/parse.mdx.c", "parse request header", 1.0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    double f = path_factor(c.path, words_of(c.query));
    EXPECT_GE(f, c.min);
    EXPECT_LE(f, c.max);
  }
  EXPECT_GT(path_factor("src/http/request_parser.c", q), path_factor("src/http/parser.c", q));
}

// As an example, "updated" loses "ed" and "updating" loses "ing", so both become "updat".
// "process" keeps its "ss", but "proces" loses "s" and then "e", becoming "proc".
TEST(Ranking, RoughStemJoinsSimpleInflections) {
  struct Case {
    const char* a;
    const char* b;
  } same[] = {{"headers", "header"},  {"updates", "update"}, {"updated", "updating"},
              {"policies", "policy"}, {"parsing", "parse"},  {"parses", "parse"},
              {"flushed", "flush"},   {"matches", "match"},  {"boxes", "box"}};
  for (const auto& c : same) EXPECT_EQ(rough_stem(c.a), rough_stem(c.b)) << c.a << " " << c.b;
  struct Apart {
    const char* a;
    const char* b;
  } apart[] = {{"class", "clas"}, {"is", "i"}, {"process", "proces"}};
  for (const auto& c : apart) EXPECT_NE(rough_stem(c.a), rough_stem(c.b)) << c.a << " " << c.b;
}

}  // namespace
}  // namespace korvo::backend
