/*
 * Tests trim_unicode on ASCII and non-ASCII white space and on a zero-width non-space. Tests
 * split_lines on CRLF, empty lines and lone carriage returns.
 */
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace korvo::text {
namespace {

using ::testing::ElementsAre;

TEST(Text, TrimUnicodeTakesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u2028x y\u0085\u205F", "x y"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
      {"a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

TEST(Text, SplitLinesDropsOnlyTheCarriageReturnBeforeALineFeed) {
  EXPECT_THAT(split_lines(""), ElementsAre());
  EXPECT_THAT(split_lines("a\r\nb\n"), ElementsAre("a", "b"));
  EXPECT_THAT(split_lines("a\n\nb"), ElementsAre("a", "", "b"));
  // A CR that no LF follows neither ends a line nor is removed, so the whole text is one line.
  EXPECT_THAT(split_lines("a\rb\r"), ElementsAre("a\rb\r"));
}

}  // namespace
}  // namespace korvo::text
