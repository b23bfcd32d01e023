/*
 * Runs each table case through is_valid, repeated next calls, and lossy. For valid cases it also
 * re-encodes the decoded characters with append and checks length, so the two directions must
 * agree. The smaller tests pin down first_invalid byte offsets, how floor and start_before move to
 * character boundaries, and the is_white_space set.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo::utf8 {
namespace {

// One case: chars holds one entry per next() call across the whole input, and lossy is the exact
// string lossy() must return.
struct Vector {
  const char* name;
  std::string bytes;
  bool valid;
  std::vector<char32_t> chars;  // what next() reads, in order
  std::string lossy;            // what lossy() makes of it
};

// A std::string copy of the replacement text, so that expected lossy outputs can be built with +.
const std::string R(kReplacementText);

// Overlong forms, surrogates and out-of-range leads give one replacement per byte from both next
// and lossy. A truncated sequence also gives one per byte from next, but lossy folds it into a
// single R: "\xF0\x9F\x98" gives three replacements but R once. In "lead then lead", the first E1
// is cut off by the next lead, and E1 80 80 then decodes to U+1000.
const std::vector<Vector> kVectors = {
    {"empty", "", true, {}, ""},
    {"ascii", "a\x7F", true, {'a', 0x7F}, "a\x7F"},
    {"two bytes", "\xC2\x80\xDF\xBF", true, {0x80, 0x7FF}, "\xC2\x80\xDF\xBF"},
    {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", true, {0x800, 0xFFFF}, "\xE0\xA0\x80\xEF\xBF\xBF"},
    {"last before surrogates", "\xED\x9F\xBF", true, {0xD7FF}, "\xED\x9F\xBF"},
    {"first after surrogates", "\xEE\x80\x80", true, {0xE000}, "\xEE\x80\x80"},
    {"four bytes",
     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     true,
     {0x10000, 0x10FFFF},
     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    // Overlong forms.
    {"overlong NUL, 2 bytes", "\xC0\x80", false, {kReplacement, kReplacement}, R + R},
    {"overlong slash, 2 bytes", "\xC1\xBF", false, {kReplacement, kReplacement}, R + R},
    {"overlong NUL, 3 bytes",
     "\xE0\x80\x80",
     false,
     {kReplacement, kReplacement, kReplacement},
     R + R + R},
    {"overlong, 3 bytes, top",
     "\xE0\x9F\xBF",
     false,
     {kReplacement, kReplacement, kReplacement},
     R + R + R},
    {"overlong, 4 bytes",
     "\xF0\x8F\xBF\xBF",
     false,
     {kReplacement, kReplacement, kReplacement, kReplacement},
     R + R + R + R},
    // Surrogates.
    {"high surrogate",
     "\xED\xA0\x80",
     false,
     {kReplacement, kReplacement, kReplacement},
     R + R + R},
    {"low surrogate", "\xED\xBF\xBF", false, {kReplacement, kReplacement, kReplacement}, R + R + R},
    // Beyond U+10FFFF and bytes that never occur.
    {"U+110000",
     "\xF4\x90\x80\x80",
     false,
     {kReplacement, kReplacement, kReplacement, kReplacement},
     R + R + R + R},
    {"F5", "\xF5\x80", false, {kReplacement, kReplacement}, R + R},
    {"FF",
     "a\xFF"
     "b",
     false,
     {'a', kReplacement, 'b'},
     "a" + R + "b"},
    {"lone continuation", "\x80", false, {kReplacement}, R},
    // Cut short: a maximal subpart is one replacement.
    {"cut 3 of 4 at end", "\xF0\x9F\x98", false, {kReplacement, kReplacement, kReplacement}, R},
    {"cut 2 of 3 before ascii",
     "\xE1\x80"
     "A",
     false,
     {kReplacement, kReplacement, 'A'},
     R + "A"},
    {"cut 1 of 2", "\xC3", false, {kReplacement}, R},
    {"lead then lead", "\xE1\xE1\x80\x80", false, {kReplacement, 0x1000}, R + "\xE1\x80\x80"},
};

TEST(Utf8, TestVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(is_valid(v.bytes), v.valid);
    std::vector<char32_t> got;
    // next advances i itself; the loop ends only because every call moves i forward by at least
    // one byte.
    for (size_t i = 0; i < v.bytes.size();) got.push_back(next(v.bytes, &i));
    EXPECT_EQ(got, v.chars);
    EXPECT_EQ(lossy(v.bytes), v.lossy);
    // Only valid input can round-trip, because replacements never re-encode to the original bytes.
    if (v.valid) {
      std::string encoded;
      for (char32_t c : v.chars) append(encoded, c);
      EXPECT_EQ(encoded, v.bytes);
      EXPECT_EQ(length(v.bytes), v.chars.size());
    }
  }
}

TEST(Utf8, FirstInvalidPastLongAsciiRuns) {
  std::string text(40, 'a');
  EXPECT_EQ(first_invalid(text), std::nullopt);
  text += "\xC3\xA9";
  text += std::string(20, 'b');
  EXPECT_EQ(first_invalid(text), std::nullopt);
  text += "\xED\xA0\x80";
  // 40 'a' plus 2 bytes for é plus 20 'b' is 62, so the surrogate's first byte is at offset 62.
  EXPECT_EQ(first_invalid(text), 62u);
}

TEST(Utf8, Boundaries) {
  // Byte layout: 'a' is at 0, é at 1–2 and € at 3–5. floor(s, 2) drops to 1, the start of é, and
  // floor(s, 99) clamps to 6. start_before(s, 6) is 3, the start of €.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro sign
  EXPECT_EQ(floor(s, 0), 0u);
  EXPECT_EQ(floor(s, 2), 1u);
  EXPECT_EQ(floor(s, 3), 3u);
  EXPECT_EQ(floor(s, 5), 3u);
  EXPECT_EQ(floor(s, 99), s.size());
  EXPECT_EQ(start_before(s, s.size()), 3u);
  EXPECT_EQ(start_before(s, 3), 1u);
  EXPECT_EQ(start_before(s, 1), 0u);
}

TEST(Utf8, WhiteSpace) {
  for (char32_t c :
       {U'\t', U'\n', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x2003}, char32_t{0x3000}})
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  // Zero-width space, byte-order mark and the replacement character must not count as white space,
  // although NEL, no-break space and em space do.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, kReplacement})
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace korvo::utf8
