#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace korvo {
namespace {

TEST(Error, WrapKeepsRootAndShowsOuter) {
  Error e = Error("No such file").wrap("reading index.bin");
  EXPECT_EQ(e.message(), "reading index.bin: No such file");
  EXPECT_EQ(e.root_message(), "No such file");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "No such file");
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid, Version4Shape) {
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(Strings, Utf8Validation) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"plain", true},           {"\xc3\xa9", true},          {"\xe4\xb8\xad", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc0\xaf", false},         {"\xed\xa0\x80", false},
      {"\xe4\xb8", false},        {"\xff", false},              {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(strings::is_valid_utf8(c.bytes), c.valid);
  }
  EXPECT_EQ(strings::utf8_floor("a\xc3\xa9", 2), 1u);
  EXPECT_EQ(strings::trim("  x \r\n"), "x");
}

TEST(LogFilter, LongestPrefixWins) {
  std::vector<std::string> rejected;
  auto d = log::parse_filter("warn,korvod::index=debug, korvod::index::manager=error ,=x,a=bogus", &rejected);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(rejected.size(), 2u);
  EXPECT_EQ(log::level_for(d, "korvod::mcp::server"), spdlog::level::warn);
  EXPECT_EQ(log::level_for(d, "korvod::index::blob"), spdlog::level::debug);
  EXPECT_EQ(log::level_for(d, "korvod::index::manager"), spdlog::level::err);
  auto only = log::parse_filter("korvod=info");
  EXPECT_EQ(log::level_for(only, "korvod::tools::search_context"), spdlog::level::info);
  EXPECT_EQ(log::level_for(only, "other"), spdlog::level::off);
}

}  // namespace
}  // namespace korvo
