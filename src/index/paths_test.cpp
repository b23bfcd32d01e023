/*
 * Table-driven tests of the path helpers. Detection runs against a Probe backed by in-memory maps.
 * The converters and both relative-path forms are checked on sample strings. get_korvod_dir runs
 * in fresh temporary directories, which lets the tests check creation, the one-time .gitignore
 * entry, and the cases where nothing is created.
 */
#include "index/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "index/test_support.h"

namespace korvo::index {
namespace {

using testing::TempDir;

TEST(Paths, DetectLooksAtProcAndEnvironmentInOrder) {
  // Each case gives the fake /proc files and environment. An absent key stands for an unreadable
  // file or an unset variable, so "nothing readable" falls through every check to Native.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> env;
    RuntimeEnv want;
  } cases[] = {
      {"plain Linux",
       {{"/proc/version", "Linux version 6.1.0-13-amd64 (debian-kernel)"},
        {"/proc/sys/kernel/osrelease", "6.1.0-13-amd64"}},
       {},
       RuntimeEnv::Native},
      {"macOS: nothing readable", {}, {}, RuntimeEnv::Native},
      {"version mentions Microsoft",
       {{"/proc/version", "Linux version 5.15.90.1-Microsoft-standard-WSL2"}},
       {},
       RuntimeEnv::Wsl},
      {"WSL_INTEROP set, even empty", {}, {{"WSL_INTEROP", ""}}, RuntimeEnv::Wsl},
      {"WSL_DISTRO_NAME set", {}, {{"WSL_DISTRO_NAME", "Ubuntu"}}, RuntimeEnv::Wsl},
      {"variable that is not text does not count",
       {},
       {{"WSL_DISTRO_NAME", "\xFF"}},
       RuntimeEnv::Native},
      {"osrelease mentions wsl",
       {{"/proc/sys/kernel/osrelease", "5.10.16.3-microsoft-standard-WSL2"}},
       {},
       RuntimeEnv::Wsl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambdas capture the current case by reference; it outlives the probe, which is used only
    // inside this iteration.
    RuntimeEnv::Probe probe{
        [&](const char* path) -> std::optional<std::string> {
          auto it = c.files.find(path);
          if (it == c.files.end()) return std::nullopt;
          return it->second;
        },
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
    };
    EXPECT_EQ(RuntimeEnv::detect(probe), c.want);
  }
}

TEST(Paths, WindowsFormsBecomeLinuxPaths) {
  // Each input goes to both converters. "C:relative" fails the drive form because no '/' follows
  // "C:". The "wsl$" input with two separators fails the UNC form because its distro name is
  // empty. "1:/x" fails because the drive is not a letter.
  struct Case {
    const char* in;
    std::optional<std::string> drive;
    std::optional<std::pair<std::string, std::string>> unc;
  } cases[] = {
      {"C:\\Users\\dev\\app", "/mnt/c/Users/dev/app", std::nullopt},
      {"D:", "/mnt/d", std::nullopt},
      {"C:relative", std::nullopt, std::nullopt},
      {"c:/work/app", "/mnt/c/work/app", std::nullopt},
      {"1:/x", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/home/dev/app", std::nullopt, std::nullopt},
      {"\\\\wsl$\\Ubuntu\\home\\dev\\app", std::nullopt, std::make_pair("Ubuntu", "/home/dev/app")},
      {"//WSL.LOCALHOST/Debian", std::nullopt, std::make_pair("Debian", "/")},
      {"\\\\wsl.localhost\\Ubuntu", std::nullopt, std::make_pair("Ubuntu", "/")},
      {"\\\\wsl$\\", std::nullopt, std::nullopt},
      {"\\\\wsl$\\\\home", std::nullopt, std::nullopt},
      {"\\\\server\\share", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Optionals compare equal when both are nullopt, so a rejection must match a rejection.
    EXPECT_EQ(win_to_wsl(c.in), c.drive);
    EXPECT_EQ(parse_wsl_unc(c.in), c.unc);
  }
}

TEST(Paths, NormaliseOnlyUnderWsl) {
  // Under Native every input comes back as given. Under Wsl, "relative\dir" also stays, backslash
  // included, since it is neither form.
  struct Case {
    const char* in;
    const char* wsl;
  } cases[] = {
      {"C:/work/app", "/mnt/c/work/app"},
      {"\\\\wsl.localhost\\Ubuntu", "/"},
      {"/home/dev/app", "/home/dev/app"},
      {"relative\\dir", "relative\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in, RuntimeEnv::Wsl), c.wsl);
    EXPECT_EQ(normalize_path(c.in, RuntimeEnv::Native), c.in);
  }
}

TEST(Paths, RelativePathsCompareWholeComponents) {
  // "/p/root//a/./b" under "/p/root/" fails the fast check and is rebuilt from components as
  // "a/b". "./proj/x" under "./proj" passes the fast check. An invalid byte becomes the three
  // bytes of U+FFFD.
  struct Case {
    const char* file;
    const char* root;
    std::optional<std::string> want;
  } cases[] = {
      {"/p/root/src/main.py", "/p/root", "src/main.py"},
      {"/p/root", "/p/root", ""},
      {"/p/root/", "/p/root", ""},
      {"/p/rootother/x", "/p/root", std::nullopt},
      {"/p/root//a/./b", "/p/root/", "a/b"},
      {"./proj/x", "./proj", "x"},
      {"proj/x", "./proj", std::nullopt},
      {"/elsewhere/x", "/p/root", std::nullopt},
      {"/p/root/back\\slash", "/p/root", "back/slash"},
      {"/p/root/bad\xFFname", "/p/root", "bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " under " + c.root);
    EXPECT_EQ(relative_path(c.file, c.root), c.want);
    // The view form gives the same text, whether it points into the path
    // or into the scratch copy.
    std::string scratch = "left over";
    auto view = relative_path_view(c.file, c.root, scratch);
    ASSERT_EQ(view.has_value(), c.want.has_value());
    if (view) {
      EXPECT_EQ(std::string(*view), *c.want);
    }
  }
}

TEST(Paths, DataDirectoryIsRegisteredInGitignoreOnce) {
  // Each case gets a fresh TempDir, so the first call creates the folder and registers it. A
  // non-UTF-8 .gitignore is left as is while the folder is still made.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no .gitignore
    std::string after;
  } cases[] = {
      {"no .gitignore", std::nullopt, ".korvod/\n"},
      {"last line without newline", "dist", "dist\n.korvod/\n"},
      {"ends with newline", "dist\n", "dist\n.korvod/\n"},
      {"already there with blanks and comment", "  .korvod   # tool data\n",
       "  .korvod   # tool data\n"},
      {"already there with slash, CRLF", "a\r\n.korvod/\r\n", "a\r\n.korvod/\r\n"},
      {"only a commented entry", "#.korvod\n", "#.korvod\n.korvod/\n"},
      {"a longer name is another entry", ".korvod2\n", ".korvod2\n.korvod/\n"},
      {"empty file", "", ".korvod/\n"},
      {"not UTF-8: left alone", "bad\xFF\n", "bad\xFF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.before) testing::write_file(root / ".gitignore", *c.before);
    EXPECT_EQ(get_korvod_dir(root.str()), root / ".korvod");
    EXPECT_TRUE(std::filesystem::is_directory(root / ".korvod"));
    EXPECT_EQ(testing::read_file(root / ".gitignore"), c.after);
    // A second call finds the directory and changes nothing.
    get_korvod_dir(root.str());
    EXPECT_EQ(testing::read_file(root / ".gitignore"), c.after);
  }
}

TEST(Paths, ExistingDataDirectoryLeavesGitignoreAlone) {
  TempDir root;
  // The folder exists before the call, so .gitignore stays without the entry.
  std::filesystem::create_directory(root / ".korvod");
  testing::write_file(root / ".gitignore", "dist\n");
  EXPECT_EQ(get_korvod_dir(root.str()), root / ".korvod");
  EXPECT_EQ(testing::read_file(root / ".gitignore"), "dist\n");

  // Any entry of that name counts, even a file: returned as it is.
  TempDir other;
  // A regular file named .korvod is returned unchanged: it is not a directory, so no chmod, and no
  // .gitignore is created.
  testing::write_file(other / ".korvod", "not a directory");
  EXPECT_EQ(get_korvod_dir(other.str()), other / ".korvod");
  EXPECT_FALSE(testing::exists(other / ".gitignore"));
}

TEST(Paths, DataDirectoryThatCannotBeCreatedIsStillNamed) {
  TempDir tmp;
  // The root is a file. create_directories fails silently and mkdir fails with an error other than
  // EEXIST, which is only logged, so the path is still returned.
  testing::write_file(tmp / "file", "x");
  // The root is a regular file: nothing can be created below it.
  EXPECT_EQ(get_korvod_dir(tmp / "file"), tmp / "file/.korvod");
  // The file is not modified, because registration happens only after a successful mkdir.
  EXPECT_EQ(testing::read_file(tmp / "file"), "x");
}

TEST(Paths, MissingRootIsCreatedWithTheDataDirectory) {
  TempDir tmp;
  // create_directories makes new/root first; then this call's mkdir succeeds, so a new .gitignore
  // holds just the entry.
  EXPECT_EQ(get_korvod_dir(tmp / "new/root"), tmp / "new/root/.korvod");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "new/root/.korvod"));
  EXPECT_EQ(testing::read_file(tmp / "new/root/.gitignore"), ".korvod/\n");
}

}  // namespace
}  // namespace korvo::index
