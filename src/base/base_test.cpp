/*
 * Tests the base helpers: error chaining, SHA-256, UUIDs, UTF-8 checks and trimming, and
 * log-filter parsing. It also tests the local backend's token files and config-directory lookup.
 * The token tests work inside TempDir directories. The config test changes XDG_CONFIG_HOME and
 * HOME for the whole process and puts them back at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/error.h"
#include "base/local_backend.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "testing/temp_dir.h"

namespace korvo {
namespace {

// wrap puts the context in front of the outer message. root_message follows the cause chain down
// to the innermost text, and cause() is the error as it was before wrapping.
TEST(Error, WrapKeepsRootAndShowsOuter) {
  Error e = Error("No such file").wrap("reading index.bin");
  EXPECT_EQ(e.message(), "reading index.bin: No such file");
  EXPECT_EQ(e.root_message(), "No such file");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "No such file");
}

// The second digest is taken after two update calls, so hashing state must carry from one call to
// the next.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// In a version 4 UUID, index 14 holds the version digit and index 19 holds the variant digit,
// whose top bits are 10, giving 8, 9, a or b. Only lower-case hex is allowed.
TEST(Uuid, Version4Shape) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(Strings, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe4\xb8\xad", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xe4\xb8", false},
      {"\xff", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
  }
  // floor moves offset 2 back to 1, the start of the character that offset 2 falls inside.
  EXPECT_EQ(utf8::floor("a\xc3\xa9", 2), 1u);
  EXPECT_EQ(strings::trim("  x \r\n"), "x");
}

// A bare "warn" sets the default level. "=x" (no target) and "a=bogus" (unknown level) are
// rejected, which leaves three directives. The longest matching prefix wins: "korvod::index::blob"
// gets debug from "korvod::index".
TEST(LogFilter, LongestPrefixWins) {
  std::vector<std::string> rejected;
  auto d = log::parse_filter("warn,korvod::index=debug, korvod::index::manager=error ,=x,a=bogus",
                             &rejected);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(rejected.size(), 2u);
  EXPECT_EQ(log::level_for(d, "korvod::mcp::server"), spdlog::level::warn);
  EXPECT_EQ(log::level_for(d, "korvod::index::blob"), spdlog::level::debug);
  EXPECT_EQ(log::level_for(d, "korvod::index::manager"), spdlog::level::err);
  // With no bare default, a target no directive matches is off. "korvod" matches as a prefix of a
  // longer target.
  auto only = log::parse_filter("korvod=info");
  EXPECT_EQ(log::level_for(only, "korvod::tools::search_context"), spdlog::level::info);
  EXPECT_EQ(log::level_for(only, "other"), spdlog::level::off);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// Keeps only the permission bits of the mode.
std::filesystem::perms mode_of(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::mask;
}

// A new token is 64 lower-case hex characters in a file with mode 0600, and its created parent
// directory gets mode 0700.
TEST(LocalBackend, CreatesAPrivateTokenFileOnce) {
  using std::filesystem::perms;
  TempDir home("base");
  auto path = home.path() / "config" / "korvo-backend" / "token";
  auto made = create_token_file(path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->size(), 64u);
  EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos) << *made;
  EXPECT_EQ(mode_of(path), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode_of(path.parent_path()), perms::owner_all);
  auto read = read_private_token_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *made);
  // A second creation (another process that started at the same time) keeps
  // the first token and leaves no temporary file behind.
  auto again = create_token_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  // The directory holds exactly one entry, the token file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  TempDir other("base");
  EXPECT_NE(*create_token_file(other.path() / "t"), *made);
}

// read_token_file only trims the first line and rejects an empty one. read_private_token_file also
// rejects any group or other bit (even write alone, with the same message) and anything that is
// not a regular file. In the expected text, "F" stands for the file's path, and an empty
// expectation is not checked.
TEST(LocalBackend, ReadingTokenFiles) {
  using std::filesystem::perms;
  TempDir home("base");
  struct Case {
    const char* name;
    const char* content;  // nullptr: a directory instead of a file
    perms mode;
    std::string plain;     // read_token_file: the token, or "!" + error
    std::string private_;  // read_private_token_file
  } cases[] = {
      {"first line trimmed", " tok \nrest\n", perms::owner_read, "tok", "tok"},
      {"no newline", "tok", perms::owner_read | perms::owner_write, "tok", "tok"},
      {"empty", "\n", perms::owner_read, "!token file F is empty", "!token file F is empty"},
      {"group can read", "tok\n", perms::owner_read | perms::group_read, "tok",
       "!token file F can be read by other users; make it private with: chmod 600 F"},
      {"others can write", "tok\n", perms::owner_read | perms::others_write, "tok",
       "!token file F can be read by other users; make it private with: chmod 600 F"},
      {"directory", nullptr, perms::owner_all, "", "!token file F is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = home.path() / ("t" + std::to_string(n++));
    if (c.content)
      std::ofstream(path) << c.content;
    else
      std::filesystem::create_directory(path);
    // Setting the mode after creation makes it exact whatever the umask is.
    std::filesystem::permissions(path, c.mode);
    auto expect = [&](const Result<std::string>& got, std::string want) {
      if (want.empty()) return;
      if (want[0] == '!') {
        ASSERT_FALSE(got) << *got;
        // Each 'F' is replaced by the path, and the search then skips past the inserted path so an
        // 'F' inside the path is never replaced.
        for (size_t at = 0; (at = want.find('F', at)) != std::string::npos;
             at += path.string().size())
          want.replace(at, 1, path.string());
        EXPECT_EQ("!" + got.error().message(), want);
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want);
      }
    };
    expect(read_token_file(path), c.plain);
    expect(read_private_token_file(path), c.private_);
  }
  // A missing file fails with the system's error text after the path.
  auto missing = read_private_token_file(home.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot read token file " + (home.path() / "none").string() +
                                           ": No such file or directory");
}

// XDG_CONFIG_HOME is used only when it is absolute; otherwise the result is HOME plus "/.config".
// HOME must be absolute too, or the lookup fails. The token path adds "korvo-backend/token".
TEST(LocalBackend, ConfigDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // "" means failure
  } cases[] = {
      {"/x/cfg", "/h", "/x/cfg"},    {"relative", "/h", "/h/.config"}, {"", "/h", "/h/.config"},
      {nullptr, "/h", "/h/.config"}, {nullptr, nullptr, ""},           {"rel", "rel", ""},
  };
  // Returns nullopt for an unset variable, so it can be unset again afterwards.
  auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto old_xdg = keep("XDG_CONFIG_HOME"), old_home = keep("HOME");
  // A null value unsets the variable instead of setting it to an empty string.
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = user_config_dir();
    auto token = local_token_path();
    if (c.want.empty()) {
      EXPECT_FALSE(dir);
      EXPECT_FALSE(token);
    } else {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), c.want);
      EXPECT_EQ(token->string(), c.want + "/korvo-backend/token");
    }
  }
  set("XDG_CONFIG_HOME", old_xdg ? old_xdg->c_str() : nullptr);
  set("HOME", old_home ? old_home->c_str() : nullptr);
}

}  // namespace
}  // namespace korvo
