/*
 * Checks Gitignore against git's rules in three ways. A table of small .gitignore contents is
 * checked through matched(), comparing the match kind and the deciding line. A few focused tests
 * cover parent directories, soft errors and very large patterns. A differential test builds a
 * random tree inside a temporary git repository, writes random .gitignore files and compares each
 * path's deciding line and negation with `git check-ignore`. One fixed-seed generator drives both
 * the tree and the patterns, so every run repeats the same inputs.
 */
#include "index/gitignore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/test_support.h"

namespace korvo::index {
namespace {

using testing::TempDir;

// The errors are copied out before the builder is handed to the rvalue-qualified build(), after
// which the builder counts as used up.
Gitignore build(std::string_view content, std::vector<GitignoreError>* errors = nullptr) {
  GitignoreBuilder b;
  b.add_content(content);
  if (errors) *errors = b.errors();
  return std::move(b).build();
}

// `line` is the 1-based line of the deciding rule as written in `gitignore`; 0 stands for a null
// rule, the one case a None match may give.
struct Case {
  const char* gitignore;
  const char* path;
  bool is_dir;
  IgnoreMatch want;
  size_t line;  // deciding line, 0 for None
};

TEST(Gitignore, RulesDecideAsGitDoes) {
  const Case cases[] = {
      // Unanchored names match at any depth; anchored ones from the root only.
      {"*.py\n", "a/b/c.py", false, IgnoreMatch::Ignore, 1},
      {"*.py\n", "c.pyc", false, IgnoreMatch::None, 0},
      {"/root.txt\n", "root.txt", false, IgnoreMatch::Ignore, 1},
      {"/root.txt\n", "sub/root.txt", false, IgnoreMatch::None, 0},
      {"doc/*.txt\n", "doc/a.txt", false, IgnoreMatch::Ignore, 1},
      {"doc/*.txt\n", "doc/sub/a.txt", false, IgnoreMatch::None, 0},
      {"doc/*.txt\n", "x/doc/a.txt", false, IgnoreMatch::None, 0},
      // The last matching line wins; "!" re-includes.
      {"*.py\n!keep.py\n", "keep.py", false, IgnoreMatch::Whitelist, 2},
      {"!keep.py\n*.py\n", "keep.py", false, IgnoreMatch::Ignore, 2},
      // A rule whose last byte differs from the path's is passed over
      // without running it; the rules before it still decide.
      {"*.o\n*.a\n", "x.o", false, IgnoreMatch::Ignore, 1},
      {"*.o\n!keep.o\n", "keep.o", false, IgnoreMatch::Whitelist, 2},
      {"*.o\n!keep.a\n", "keep.o", false, IgnoreMatch::Ignore, 1},
      {"*\n!*.c\n", "a.h", false, IgnoreMatch::Ignore, 1},
      {"build\n", "build2", false, IgnoreMatch::None, 0},
      {"build\n", "src/build", true, IgnoreMatch::Ignore, 1},
      {"/a/b\n", "a/b", false, IgnoreMatch::Ignore, 1},
      {"/a/b\n", "a/bb", false, IgnoreMatch::None, 0},
      // Directory-only rules.
      {"generated/\n", "generated", true, IgnoreMatch::Ignore, 1},
      {"generated/\n", "generated", false, IgnoreMatch::None, 0},
      {"generated/\n", "src/generated", true, IgnoreMatch::Ignore, 1},
      // "**" forms.
      {"**/foo\n", "foo", false, IgnoreMatch::Ignore, 1},
      {"**/foo\n", "a/b/foo", false, IgnoreMatch::Ignore, 1},
      {"a/**/b\n", "a/b", false, IgnoreMatch::Ignore, 1},
      {"a/**/b\n", "a/x/y/b", false, IgnoreMatch::Ignore, 1},
      {"a/**/b\n", "a/xb", false, IgnoreMatch::None, 0},
      {"abc/**\n", "abc/x/y", false, IgnoreMatch::Ignore, 1},
      {"abc/**\n", "abc", true, IgnoreMatch::None, 0},
      {"a**b\n", "axxb", false, IgnoreMatch::Ignore, 1},
      {"**/*x/y\n", "d/e/fx/y", false, IgnoreMatch::Ignore, 1},
      // The literal head of an anchored rule is compared first, and a "**"
      // right after it counts as starting the pattern (git does the same).
      {"foo**/bar\n", "foo/x/bar", false, IgnoreMatch::Ignore, 1},
      {"foo**/bar\n", "fooy/z/bar", false, IgnoreMatch::Ignore, 1},
      {"x/a**b\n", "x/a/b", false, IgnoreMatch::None, 0},
      // "*" and "?" never cross "/" in anchored rules.
      {"a/*\n", "a/b/c", false, IgnoreMatch::None, 0},
      {"a?b/c\n", "a/b/c", false, IgnoreMatch::None, 0},
      // Character classes.
      {"[a-c]x\n", "bx", false, IgnoreMatch::Ignore, 1},
      {"[!a-c]x\n", "bx", false, IgnoreMatch::None, 0},
      {"[^a-c]x\n", "dx", false, IgnoreMatch::Ignore, 1},
      {"[]]x\n", "]x", false, IgnoreMatch::Ignore, 1},
      {"[[:digit:]]*\n", "9lives", false, IgnoreMatch::Ignore, 1},
      {"[[:upper:]]*\n", "lower", false, IgnoreMatch::None, 0},
      {"a[/]b\n", "a/b", false, IgnoreMatch::None, 0},
      // Escapes, comments and trailing blanks.
      {"\\#hash\n", "#hash", false, IgnoreMatch::Ignore, 1},
      {"#hash\n", "#hash", false, IgnoreMatch::None, 0},
      {"\\!bang\n", "!bang", false, IgnoreMatch::Ignore, 1},
      {"star\\*\n", "star*", false, IgnoreMatch::Ignore, 1},
      {"star\\*\n", "starx", false, IgnoreMatch::None, 0},
      {"trail   \n", "trail", false, IgnoreMatch::Ignore, 1},
      {"trail\\ \n", "trail ", false, IgnoreMatch::Ignore, 1},
      {"trail\\ \n", "trail", false, IgnoreMatch::None, 0},
      {"tab\t\n", "tab", false, IgnoreMatch::None, 0},
      // CRLF line ends and a BOM.
      {"\xEF\xBB\xBF"
       "one\r\ntwo\r\n",
       "one", false, IgnoreMatch::Ignore, 1},
      {"one\r\ntwo", "two", false, IgnoreMatch::Ignore, 2},
      // Matching is case-sensitive.
      {"Foo\n", "foo", false, IgnoreMatch::None, 0},
  };
  for (const Case& c : cases) {
    // Attaches the row's content and path to any failure, since all rows share the same two
    // EXPECTs.
    SCOPED_TRACE(std::string("gitignore=") + c.gitignore + " path=" + c.path);
    Gitignore g = build(c.gitignore);
    GitignoreMatch m = g.matched(c.path, c.is_dir);
    EXPECT_EQ(m.kind, c.want);
    // A null rule maps to 0, so a None row also checks that no rule came back, and any other row
    // checks which line decided.
    EXPECT_EQ(m.rule ? m.rule->line : 0, c.line);
  }
}

TEST(Gitignore, IgnoredParentCannotBeReincluded) {
  Gitignore g = build("build/\n!build/keep.txt\n");
  EXPECT_EQ(g.matched("build/keep.txt", false).kind, IgnoreMatch::Whitelist);
  GitignoreMatch m = g.matched_path_or_any_parents("build/keep.txt", false);
  EXPECT_EQ(m.kind, IgnoreMatch::Ignore);
  ASSERT_NE(m.rule, nullptr);
  EXPECT_EQ(m.rule->line, 1u);
  EXPECT_EQ(m.rule->original, "build/");
}

TEST(Gitignore, UnmatchableLinesAreSoftErrors) {
  std::vector<GitignoreError> errors;
  Gitignore g = build("good\n[abc\ntrailing\\\n[[:nope:]]x\nalso*good\n", &errors);
  EXPECT_EQ(g.num_rules(), 2u);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 2u);
  EXPECT_EQ(errors[0].text, "[abc");
  EXPECT_EQ(errors[1].line, 3u);
  EXPECT_EQ(errors[2].line, 4u);
  EXPECT_TRUE(g.matched("alsoXgood", false).is_ignore());
  EXPECT_EQ(g.matched("also*good", false).rule->line, 5u);
}

TEST(Gitignore, PathologicalPatternsStayCheap) {
  // Each of these would take exponential time in a backtracking matcher.
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += "**/";
  nested += "x\n";
  std::string stars;
  for (int i = 0; i < 5000; ++i) stars += "a*";
  stars += "b\n";
  std::string long_literal(1 << 20, 'q');
  long_literal += "\n";
  Gitignore g = build(nested + stars + long_literal);
  EXPECT_EQ(g.num_rules(), 3u);

  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  EXPECT_TRUE(g.matched(deep + "x", false).is_ignore());
  EXPECT_FALSE(g.matched(deep + "y", false).is_ignore());
  std::string many_a(3000, 'a');
  // A path made only of 'a' has no 'b' to end on, so the "a*...b" rule cannot match it.
  EXPECT_FALSE(g.matched(many_a, false).is_ignore());
  // The path is byte for byte the literal line, minus its "\n".
  EXPECT_TRUE(g.matched(std::string(1 << 20, 'q'), false).is_ignore());
}

// ---- Differential test against git itself ----

bool have_git() { return std::system("git --version >/dev/null 2>&1") == 0; }

// `path` is relative to the repository root and "/"-separated, the form matched() and git's stdin
// both take.
struct TreeEntry {
  std::string path;
  bool is_dir;
};

// Each directory draws 5 to 10 names. A name drawn twice is skipped, so a directory can end up
// with fewer children. The names mix glob characters, "#", "!", a space and case variants, so
// random patterns also meet these characters literally in paths.
std::vector<TreeEntry> make_tree(const std::string& root, std::mt19937& rng) {
  const std::vector<std::string> names = {"a",     "b",      "foo",     "bar", "foo.c", "foo.o",
                                          "bar.c", "README", "x y",     "]",   "*",     "fo",
                                          "Foo",   "B",      ".hidden", "a.b", "abc",   "doc",
                                          "ab",    "[ab]",   "foo.txt", "q?",  "#x",    "!y"};
  std::vector<TreeEntry> out;
  // A std::function rather than a plain lambda, so the lambda can call itself for each new
  // subdirectory.
  std::function<void(const std::string&, int)> fill = [&](const std::string& rel, int depth) {
    std::set<std::string> used;
    int count = 5 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      const std::string& n = names[rng() % names.size()];
      if (!used.insert(n).second) continue;
      std::string child = rel.empty() ? n : rel + "/" + n;
      // Only depths 0 to 2 may create directories, so a path has at most four components and the
      // deepest entries are files.
      bool dir = depth < 3 && rng() % 2 == 0;
      if (dir) {
        std::filesystem::create_directories(root + "/" + child);
        out.push_back({child, true});
        fill(child, depth + 1);
      } else {
        testing::write_file(root + "/" + child, "x");
        out.push_back({child, false});
      }
    }
  };
  fill("", 0);
  return out;
}

// A line is built as follows. It is negated with chance 2 in 10 and anchored with a leading "/"
// with chance 1 in 4. It has 1 to 3 segments joined by "/" and a trailing "/" with chance 1 in 4.
// It ends in two blanks, which are trimmed, with chance 1 in 8, or in an escaped space, which is
// kept, with chance 1 in 8.
std::string random_line(std::mt19937& rng) {
  const std::vector<std::string> segments = {"a",
                                             "b",
                                             "foo",
                                             "bar",
                                             "*",
                                             "**",
                                             "?",
                                             "f*",
                                             "*o",
                                             "*.c",
                                             "*.o",
                                             "[ab]",
                                             "[!a]*",
                                             "[a-f]*",
                                             "[[:upper:]]*",
                                             "[]]",
                                             "\\*",
                                             "fo?",
                                             "foo.*",
                                             "*.[co]",
                                             "x\\ y",
                                             "x y",
                                             "a*b",
                                             "**o",
                                             "f**",
                                             "[[:alpha:][:digit:]]*",
                                             "doc",
                                             "\\#x",
                                             "#x",
                                             "\\!y",
                                             "[^f]oo",
                                             "*.txt",
                                             "[z-a]",
                                             "a.b",
                                             "\\[ab]",
                                             "[[:punct:]]",
                                             "q\\?",
                                             "q?"};
  std::string line;
  int r = static_cast<int>(rng() % 10);
  if (r < 2) line += "!";
  if (rng() % 4 == 0) line += "/";
  int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += "/";
    line += segments[rng() % segments.size()];
  }
  if (rng() % 4 == 0) line += "/";
  switch (rng() % 8) {
    case 0:
      line += "  ";
      break;
    case 1:
      line += "\\ ";
      break;
    default:
      break;
  }
  return line;
}

// Runs `git check-ignore -v -n` on every path and returns, per path,
// {line, negated}; line 0 means no rule.
std::map<std::string, std::pair<size_t, bool>> git_verdicts(const std::string& repo,
                                                            const std::vector<TreeEntry>& tree) {
  // Both scratch files sit in the repository's parent, so they never become entries that git or
  // the tree would see. Paths are NUL-terminated because names contain spaces.
  const std::string in = repo + "/../paths.bin", out = repo + "/../verdicts.bin";
  std::string paths;
  for (const auto& e : tree) {
    paths += e.path;
    paths += '\0';
  }
  testing::write_file(in, paths);
  // HOME, XDG_CONFIG_HOME and GIT_CONFIG_NOSYSTEM keep user and system configuration out, so only
  // the repository's .gitignore can decide. -n also lists non-matching paths, and -z makes every
  // field NUL-terminated.
  std::string cmd = "cd '" + repo + "' && HOME='" + repo + "/..' XDG_CONFIG_HOME='" + repo +
                    "/..' GIT_CONFIG_NOSYSTEM=1 git check-ignore --no-index -v -n -z --stdin < '" +
                    in + "' > '" + out + "'";
  int rc = std::system(cmd.c_str());
  // check-ignore exits with 1 when no path is ignored, which for a random .gitignore is a normal
  // outcome.
  EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << cmd;
  std::string data = testing::read_file(out);
  std::vector<std::string> fields;
  size_t start = 0;
  // Any bytes after the last NUL are dropped, since -z terminates every field.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      fields.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  std::map<std::string, std::pair<size_t, bool>> verdicts;
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    const std::string& line = fields[i + 1];
    const std::string& pattern = fields[i + 2];
    verdicts[fields[i + 3]] = {line.empty() ? 0 : std::stoul(line),
                               !pattern.empty() && pattern[0] == '!'};
  }
  return verdicts;
}

TEST(GitignoreDifferential, AgreesWithGitCheckIgnore) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  TempDir tmp;
  const std::string repo = tmp / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo + "'").c_str()), 0);
  // With a fixed seed the tree and every .gitignore are the same on each run, so a reported
  // mismatch can be reproduced.
  std::mt19937 rng(20240611);
  std::vector<TreeEntry> tree = make_tree(repo, rng);
  ASSERT_GT(tree.size(), 100u);

  int compared = 0, mismatches = 0;
  // Stops early after 10 mismatches so that one systematic difference does not flood the output.
  for (int round = 0; round < 120 && mismatches < 10; ++round) {
    std::string content;
    int lines = 2 + static_cast<int>(rng() % 7);
    for (int i = 0; i < lines; ++i) content += random_line(rng) + "\n";
    // The same content goes to git through the file and to build() directly, so both judge
    // identical lines.
    testing::write_file(repo + "/.gitignore", content);
    Gitignore g = build(content);
    auto verdicts = git_verdicts(repo, tree);
    // Every tree path must have a record; otherwise the output was split or paired wrongly.
    ASSERT_EQ(verdicts.size(), tree.size()) << content;
    for (const auto& e : tree) {
      auto [git_line, git_negated] = verdicts[e.path];
      GitignoreMatch m = g.matched_path_or_any_parents(e.path, e.is_dir);
      size_t line = m.rule ? m.rule->line : 0;
      bool negated = m.kind == IgnoreMatch::Whitelist;
      ++compared;
      // Negation is compared only when some line decided, because for no match git gives an empty
      // pattern and the match gives no rule.
      if (line != git_line || (line != 0 && negated != git_negated)) {
        ++mismatches;
        ADD_FAILURE() << ".gitignore:\n"
                      << content << "path: " << e.path << (e.is_dir ? "/" : "") << "\ngit: line "
                      << git_line << (git_negated ? " (negated)" : "") << "\nours: line " << line
                      << (negated ? " (negated)" : "");
      }
    }
  }
  // 120 rounds over more than 100 entries gives more than 12000 comparisons. A lower count means
  // the loop stopped early or the tree was too small.
  EXPECT_GT(compared, 12000);
}

}  // namespace
}  // namespace korvo::index
