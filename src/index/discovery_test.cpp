/*
 * Tests the project walk and its helpers against real temporary trees: exclusion-pattern
 * translation, exclusion by component or whole path, text-file detection, walk order, skip tallies
 * and their summaries, the cause given for an empty scan, the file ceiling and the refusal of the
 * file-system root. The helpers below build the text tables from the built-in config lists, share
 * one compiled set of built-in exclusion patterns, and turn collected absolute paths back into
 * root-relative ones so expectations can be written as short sets.
 */
#include "index/discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/file_tables.h"
#include "index/test_support.h"

namespace korvo::index {
namespace {

using testing::TempDir;

// Owns the sets that TextFileTables only points to. view() hands out raw pointers into this
// object, so a Tables must outlive every call given its view.
struct Tables {
  std::unordered_set<std::string> extensions, filenames;
  Tables() {
    for (const auto& e : config::builtin_text_extensions()) extensions.insert(e);
    for (const auto& n : config::builtin_text_filenames()) filenames.insert(n);
  }
  TextFileTables view() const { return {&extensions, &filenames}; }
};

// Compiled once, on first use, and shared by every test; ExcludePatterns is read-only after
// construction, so sharing it is fine.
const ExcludePatterns& builtin_patterns() {
  static const ExcludePatterns p(config::builtin_exclude_patterns());
  return p;
}

// Each collected path must start with the root plus "/". That prefix is cut off, so
// "<root>/src/main.py" becomes "src/main.py". The std::set drops walk order, so tests using this
// helper check membership only.
std::set<std::string> collect_relative(const std::string& root) {
  Tables t;
  std::set<std::string> out;
  for (const auto& p : collect_file_paths_standalone(root, t.view(), builtin_patterns())) {
    EXPECT_TRUE(p.starts_with(root + "/")) << p;
    out.insert(p.substr(root.size() + 1));
  }
  return out;
}

// Depth first, each directory in the order the file system lists it: the
// order a plain recursive readdir gives (the walk lists directories on
// several threads and must still put the files in this order).
void reference_walk(const std::string& dir, std::vector<std::string>& out) {
  // Entries are gathered before any recursion, so each directory handle is closed before
  // descending. Only DT_DIR entries are descended into; every other type is recorded as a file.
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, e->d_type == DT_DIR);
  }
  ::closedir(d);
  // Files and subdirectories stay interleaved in listing order. A subdirectory's files appear
  // where the directory was listed, not after all of the parent's own files.
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      reference_walk(dir + "/" + name, out);
    } else {
      out.push_back(dir + "/" + name);
    }
  }
}

TEST(Discovery, WalkOrderIsDepthFirstInListingOrder) {
  TempDir dir;
  // Wide and deep enough that several threads take directories at once.
  for (int a = 0; a < 12; ++a) {
    std::string da = dir.str() + "/d" + std::to_string(a);
    for (int f = 0; f < 3; ++f) testing::write_file(da + "/f" + std::to_string(f) + ".c", "x");
    for (int b = 0; b < 6; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      for (int f = 0; f < 4; ++f) testing::write_file(db + "/g" + std::to_string(f) + ".py", "x");
      testing::write_file(db + "/deep/er/h.md", "x");
    }
  }
  testing::write_file(dir.str() + "/top.txt", "x");
  std::vector<std::string> expected;
  reference_walk(dir.str(), expected);
  // 12 top folders × 3 ".c" files = 36, plus 12 × 6 subfolders × (4 ".py" + 1 "h.md") = 360, plus
  // top.txt gives 397.
  ASSERT_EQ(expected.size(), 12u * 3 + 12 * 6 * 5 + 1);
  Tables t;
  // Repeated runs catch an order that depends on how the worker threads happen to be scheduled.
  for (int run = 0; run < 5; ++run) {
    EXPECT_EQ(collect_file_paths_standalone(dir.str(), t.view(), builtin_patterns()), expected);
  }
}

TEST(Discovery, PatternTranslation) {
  // "." is escaped, "*" becomes ".*" and "?" becomes ".", with the whole pattern anchored by "^"
  // and "$".
  EXPECT_EQ(exclude_pattern_regex("*.egg-info"), "^.*\\.egg-info$");
  EXPECT_EQ(exclude_pattern_regex("a?b"), "^a.b$");
  // "[bad" fails to compile and is kept as plain text for exact comparison; "a+b" compiles, so "+"
  // still means one or more "a".
  ExcludePatterns p({"*.min.js", "[bad", "node_modules", "a+b"});
  ASSERT_EQ(p.patterns().size(), 4u);
  EXPECT_TRUE(p.patterns()[0].matcher);
  EXPECT_FALSE(p.patterns()[1].matcher);  // not an expression: compared as text
  EXPECT_TRUE(p.matches_any("[bad"));
  EXPECT_FALSE(p.matches_any("[bad2"));
  // The whole relative path is tested as well as components, and ".*" crosses "/", so "*.min.js"
  // matches "x/app.min.js".
  EXPECT_TRUE(p.matches_any("x/app.min.js"));
  EXPECT_FALSE(p.matches_any("app.min.jsx"));
  EXPECT_TRUE(p.matches_any("aab"));  // "+" keeps its regular-expression meaning
  EXPECT_FALSE(p.matches_any("node_modules2"));
}

TEST(Discovery, ShouldExcludeTestsComponentsAndWholePath) {
  TempDir root;
  struct Case {
    const char* rel;
    bool is_dir;
    bool want;
  } cases[] = {
      {"src/bin/tool.py", false, true},  // "bin" component
      {"src/env/settings.py", false, true},
      {"assets.map", true, true},  // "*.map" names directories too
      {"a/my.egg-info", true, true},
      {".env", false, true},
      {".env.example", false, false},
      {".gitmodules", false, true},
      {"app.exe", false, true},
      {"src/main.py", false, false},
      {"binary/x.py", false, false},  // whole component only
      {".korvod/index.bin", false, true},
      {"", true, false},  // the root itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // The empty case passes the root itself, which must never be excluded.
    std::string path = std::string(c.rel).empty() ? root.str() : root / c.rel;
    EXPECT_EQ(should_exclude(path, c.is_dir, root.str(), nullptr, builtin_patterns()), c.want);
  }
  // A path outside the root is always excluded.
  EXPECT_TRUE(should_exclude("/elsewhere/x.py", false, root.str(), nullptr, builtin_patterns()));

  // Later rules win: "*.py" ignores, "!keep.py" re-includes. "generated/" is directory-only, so a
  // plain file of that name stays.
  GitignoreBuilder b;
  b.add_content("*.py\n!keep.py\ngenerated/\n");
  Gitignore g = std::move(b).build();
  EXPECT_TRUE(should_exclude(root / "x.py", false, root.str(), &g, builtin_patterns()));
  EXPECT_FALSE(should_exclude(root / "keep.py", false, root.str(), &g, builtin_patterns()));
  EXPECT_TRUE(should_exclude(root / "generated", true, root.str(), &g, builtin_patterns()));
  EXPECT_FALSE(should_exclude(root / "generated", false, root.str(), &g, builtin_patterns()));
}

TEST(Discovery, TextFilesByNameOrLowerCasedExtension) {
  Tables t;
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"Dockerfile", true},
      {"dir/README", true},
      {"notes.MD", true},
      {"script.R", true},
      {"x.r", true},
      {".bashrc", false},
      {".env.example", true},
      {"data.bin", false},
      {"image.webp", false},
      {"Makefile.bak", false},
      {"archive.tar.gz", false},
      {"noext", false},
      {"file.", false},
      {"readme", false},
      {"a.\xE2\x84\xAAT", true},  // KELVIN SIGN lower-cases to "k": ".kt"
      {"bad\xFF.py", false},      // a name that is not UTF-8 counts as empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_text_file(c.path, t.view()), c.want);
  }
}

TEST(Discovery, WalkKeepsTextFilesAndPrunesExcludedTrees) {
  TempDir tmp;
  // Patterns apply to paths relative to the root, so a root folder named like the built-in "build"
  // pattern is still walked.
  const std::string root = tmp / "build";  // a root named like a pattern is indexed normally
  const char* files[] = {
      "Dockerfile",
      "README",
      "notes.MD",
      "script.R",
      ".env",
      ".env.example",
      ".gitmodules",
      "app.exe",
      "data.bin",
      "image.webp",
      "src/main.py",
      "src/bin/tool.py",
      "src/env/settings.py",
      "tools/bin/run.sh",
      "build/out.js",
      "lib/my.egg-info/PKG.txt",
      "node_modules/x/index.js",
      "deep/a/b/c/d.go",
      "generated/gen.py",
      "keep.py",
      "drop.py",
      ".korvod/notes.txt",
  };
  for (const char* f : files) testing::write_file(root + "/" + f, "content\n");
  testing::write_file(root + "/.gitignore", "generated/\n*.py\n!keep.py\n!src/**\n");
  ASSERT_EQ(::symlink("src/main.py", (root + "/link.py").c_str()), 0);
  ASSERT_EQ(::symlink("src", (root + "/srclink").c_str()), 0);

  std::set<std::string> want = {
      "Dockerfile", "README",      "notes.MD",        "script.R",   ".env.example",
      "keep.py",    "src/main.py", "deep/a/b/c/d.go", ".gitignore",
  };
  EXPECT_EQ(collect_relative(root), want);
}

TEST(Discovery, BadInputIsLeftOutNotFatal) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/ok.c", "int x;\n");
  // Symbolic link loops and dangling links are never followed.
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  // A link to "." would make the walk revisit the root forever if links were followed.
  ASSERT_EQ(::symlink(".", (root + "/self").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (root + "/dangling.c").c_str()), 0);
  // A file name that is not UTF-8 is no text file name; a directory of such
  // a name is walked and its files are listed by their real bytes.
  testing::write_file(root + "/caf\xE9.c", "x\n");
  testing::write_file(root + "/caf\xE9/x.c", "x\n");
  // A pipe with a text extension is not a regular file.
  ASSERT_EQ(::mkfifo((root + "/pipe.c").c_str(), 0644), 0);
  // A .gitignore with lines that never match and a pathological one.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "**/";
  testing::write_file(root + "/.gitignore", "[unterminated\ntrailing\\\n" + nested + "zzz\n");

  std::set<std::string> want = {"ok.c", "caf\xE9/x.c", ".gitignore"};
  EXPECT_EQ(collect_relative(root), want);

  // Neither a missing root nor a file as root is an error.
  EXPECT_TRUE(collect_relative(tmp / "missing").empty());
  // Both roots yield an empty list rather than a failure.
  EXPECT_TRUE(collect_relative(root + "/ok.c").empty());
}

TEST(Discovery, UnreadableDirectoryIsSkipped) {
  // Root ignores the permission bits, so the chmod below would not make the directory unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/ok.c", "x\n");
  testing::write_file(root + "/locked/hidden.c", "x\n");
  // With mode 0 the directory cannot be listed; its contents are left out and the scan still
  // succeeds.
  ASSERT_EQ(::chmod((root + "/locked").c_str(), 0), 0);
  EXPECT_EQ(collect_relative(root), std::set<std::string>{"ok.c"});
}

// The local Tables dies on return, but scan_project_files is done with its view before then.
Result<FileScan> scan(const std::string& root, uint64_t max_files = UINT64_MAX) {
  Tables t;
  return scan_project_files(root, t.view(), builtin_patterns(), ScanLimits{max_files});
}

TEST(Discovery, ScanCountsWhatItSkipsPerReason) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  for (const char* f : {"src/main.c", "node_modules/a/index.js", "node_modules/b/index.js",
                        "dist/app.js", "logo.png", "notes.log", "data.bin", "Kconfig", "gen/out.c",
                        "gen/more/x.c", "secret.c", ".korvod/index.bin"}) {
    testing::write_file(root + "/" + f, "x\n");
  }
  testing::write_file(root + "/.gitignore", "gen/\nsecret.c\n");
  ASSERT_EQ(::symlink("src/main.c", (root + "/link.c").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe.c").c_str(), 0644), 0);

  auto s = scan(root);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Only src/main.c and .gitignore survive the skips below.
  EXPECT_EQ(s->files.size(), 2u);  // src/main.c, .gitignore
  EXPECT_EQ(s->empty_cause, "");
  struct Want {
    SkipReason reason;
    size_t files, folders;
    std::set<std::string> examples;
  } wants[] = {
      // node_modules/ and dist/ are pruned whole; .korvod/ is not news.
      {SkipReason::Excluded, 2, 2, {"node_modules/", "dist/", "logo.png", "notes.log"}},
      {SkipReason::Gitignore, 1, 1, {"gen/", "secret.c"}},
      {SkipReason::OtherType, 2, 0, {"data.bin", "Kconfig"}},
      {SkipReason::Special, 2, 0, {"link.c", "pipe.c"}},
      {SkipReason::TooLarge, 0, 0, {}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(static_cast<int>(w.reason));
    const SkipReport::Tally& t = s->skipped.tally(w.reason);
    EXPECT_EQ(t.files, w.files);
    EXPECT_EQ(t.folders, w.folders);
    EXPECT_EQ(std::set<std::string>(t.examples.begin(), t.examples.end()), w.examples);
  }
  EXPECT_EQ(s->skipped.summary(131072),
            "2 folders and 2 files excluded by built-in patterns, 1 folder and 1 file excluded by "
            ".gitignore, 2 files of other types, 2 symbolic links or special files");
}

TEST(Discovery, SkipReportSummaryAndExamples) {
  SkipReport r;
  EXPECT_EQ(r.summary(131072), "");
  // Seven paths go in, but only the first kSkipExamples (5) are kept, in order of arrival.
  for (int i = 0; i < 7; ++i) r.add(SkipReason::TooLarge, false, "big" + std::to_string(i) + ".c");
  r.add(SkipReason::Binary, false, "blob.txt");
  SkipReport other;
  other.add(SkipReason::Unreadable, true, "locked");
  other.add(SkipReason::Binary, false, "blob2.txt");
  other.add(SkipReason::OtherType, false, "a.bin");
  r.merge(std::move(other));
  // 7 TooLarge + 2 Binary + 1 Unreadable + 1 OtherType = 11.
  EXPECT_EQ(r.total(), 11u);
  EXPECT_EQ(r.tally(SkipReason::TooLarge).examples.size(), kSkipExamples);
  EXPECT_EQ(r.tally(SkipReason::TooLarge).examples.front(), "big0.c");
  // A folder's example gets "/" appended.
  EXPECT_EQ(r.tally(SkipReason::Unreadable).examples, std::vector<std::string>{"locked/"});
  EXPECT_EQ(
      r.summary(1048576),
      "1 file of another type, 7 files over the size limit of 1,048,576 bytes (--max-file-size), "
      "2 binary files, 1 folder unreadable");
}

TEST(Discovery, GroupThousands) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {78276, "78,276"},
               {250000, "250,000"},
               {1234567, "1,234,567"},
               {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const Case& c : cases) EXPECT_EQ(group_thousands(c.n), c.want);
}

TEST(Discovery, AnEmptyScanNamesItsCause) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative path, content
    std::string cause;                                       // "{root}" stands for the project root
  } cases[] = {
      {"empty folder", {}, "{root} holds no files"},
      // A packaging block that ignores everything at the top level.
      {"ignored by .gitignore",
       {{".gitignore", "/*\n!/debian/\n"},
        {"kernel/sched.c", "x"},
        {"README", "x"},
        {"mm/a.h", "x"}},
       "all 4 files are excluded by {root}/.gitignore"},
      {"one ignored file",
       {{".gitignore", "/*\n"}, {"data.bin", "x"}},
       "its only text file is excluded by {root}/.gitignore"},
      {"only built-in exclusions and other types",
       {{"node_modules/x/index.js", "x"}, {"logo.png", "x"}, {"blob.dat", "x"}},
       "nothing is left to index after skipping 1 folder and 1 file excluded by built-in patterns, "
       "1 file of another type"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, p0, p1 and so on, so trees never mix.
    const std::string root = tmp / ("p" + std::to_string(n++));
    std::filesystem::create_directories(root);
    for (const auto& [rel, content] : c.files) testing::write_file(root + "/" + rel, content);
    auto s = scan(root);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_TRUE(s->files.empty());
    std::string want = c.cause;
    // Replaces every "{root}"; 6 is that placeholder's length.
    for (size_t at; (at = want.find("{root}")) != std::string::npos;) want.replace(at, 6, root);
    EXPECT_EQ(s->empty_cause, want);
  }
}

TEST(Discovery, ScanStopsAtTheFileCeiling) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 5; ++f)
      testing::write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".c", "x");
  // 20 files: a ceiling of 20 lets the walk through, 19 stops it.
  auto ok = scan(root, 20);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->files.size(), 20u);
  auto over = scan(root, 19);
  ASSERT_FALSE(over.has_value());
  // The message names the root as given and both ways of raising the limit.
  EXPECT_EQ(over.error().message(),
            root +
                " holds more than 19 files to index; stopped at the limit set by --max-files (or "
                "KORVO_MAX_FILES): raise it to index this project");
  // The plain collector has no ceiling.
  Tables t;
  EXPECT_EQ(collect_file_paths_standalone(root, t.view(), builtin_patterns()).size(), 20u);
}

TEST(Discovery, TheFileSystemRootIsRefused) {
  // Every spelling that resolves to "/" is refused, and the message echoes the root as it was
  // given.
  for (const char* root : {"/", "//", "/.", "/tmp/..", "/proc/self/root"}) {
    SCOPED_TRACE(root);
    auto s = scan(root);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), std::string("Refusing to index the file-system root ") + root +
                                       ": give the path of a project folder");
  }
  TempDir tmp;
  // An ordinary folder is accepted, so the refusal is not triggered by absolute paths in general.
  EXPECT_TRUE(scan(tmp.str()).has_value());
}

}  // namespace
}  // namespace korvo::index
