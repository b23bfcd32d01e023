#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvo::json_depth {
namespace {

// `depth` nested levels, arrays and objects taking turns, innermost empty.
std::string nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close.insert(0, "]");
    } else {
      open += "{\"k\":";
      close.insert(0, "}");
    }
  }
  return open + "1" + close;
}

TEST(JsonDepth, FindsTheBracketThatOpensOneLevelTooMany) {
  struct Case {
    const char* text;
    size_t limit;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"", 1, std::nullopt},
      {"17", 0, std::nullopt},
      {"[]", 1, std::nullopt},
      {"[]", 0, 0},
      {"[[]]", 1, 1},
      {"[[],[]]", 2, std::nullopt},
      {R"({"a":[{}]})", 2, 6},
      {R"({"a":[{}]})", 3, std::nullopt},
      // Brackets inside strings are text, whatever the escapes around them.
      {R"(["[[[{{{"])", 1, std::nullopt},
      {R"(["\"[[",[]])", 1, 8},
      {R"(["\\",[[]]])", 2, 7},
      {R"(["\u005b[["])", 1, std::nullopt},
      // Closers that close nothing do not make room for more openers.
      {"]]]}[[", 1, 5},
      // An unterminated string hides the rest.
      {R"(["[[[)", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_overflow(c.text, c.limit), c.want) << c.text << " limit " << c.limit;
  }
}

TEST(JsonDepth, AgreesWithTheParserOnHowDeepADocumentIs) {
  for (size_t depth : {1u, 2u, 3u, 100u, 255u, 256u, 257u, 1000u}) {
    std::string text = nested(depth);
    auto value = nlohmann::json::parse(text);  // the bounded depths parse fine
    EXPECT_EQ(find_overflow(text).has_value(), depth > kMaxDepth) << depth;
    EXPECT_EQ(find_overflow(text, depth), std::nullopt) << depth;
    EXPECT_TRUE(find_overflow(text, depth - 1).has_value()) << depth;
    EXPECT_EQ(find_overflow(value.dump(), depth), std::nullopt) << depth;
  }
}

TEST(JsonDepth, ParseRefusesDeepTextBeforeBuildingAnything) {
  std::string deep = nested(66000);
  try {
    (void)parse(deep);
    FAIL() << "a 66,000-level text parsed";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    EXPECT_EQ(std::string(e.what()), "[json.exception.parse_error.101] parse error at byte " +
                                         std::to_string(kMaxDepth + kMaxDepth / 2 * 4 + 1) + ": " +
                                         "JSON nested deeper than 256 levels");
  }
  EXPECT_TRUE(parse_or_discarded(deep).is_discarded());
  EXPECT_TRUE(parse_or_discarded<nlohmann::ordered_json>(deep).is_discarded());
  EXPECT_EQ(overflow_message(3), "JSON nested deeper than 3 levels");

  // At the limit the value parses and can be copied and written.
  std::string edge = nested(kMaxDepth);
  nlohmann::json value = parse(edge);
  nlohmann::json copy = value;
  EXPECT_EQ(copy.dump(), edge);
  EXPECT_EQ(parse_or_discarded<nlohmann::ordered_json>(edge).dump(), edge);
  // Bad JSON stays bad JSON.
  EXPECT_THROW((void)parse("[1,"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_or_discarded("[1,").is_discarded());
}

}  // namespace
}  // namespace korvo::json_depth
