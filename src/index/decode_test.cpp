/*
 * Tests for the decoders and the choice among them. Table-driven vectors run `decode` for one
 * encoding and compare both the UTF-8 text and the error flag. `decode_file_bytes` and
 * `read_file_text` are checked on whole byte strings and on a temporary file. The binary,
 * stripping and counting helpers are checked against hand counts and a plain per-byte reference
 * loop.
 */
#include "index/decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/test_support.h"

namespace korvo::index {
namespace {

// U+FFFD in UTF-8, three bytes; expected outputs are built by concatenating it.
constexpr const char* kFFFD = "\xEF\xBF\xBD";

// One decode case: input bytes, expected UTF-8 output, and whether `had_errors` must be set;
// `name` labels failures.
struct Vector {
  const char* name;
  std::string in;
  std::string want;  // UTF-8
  bool errors;
};

// Builds inputs from ints so they can hold NUL and high bytes without escape strings; for example,
// bytes({'h', 0, 'i', 0}) has size 4, where a C string would stop at the NUL.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Comparing both the text and the flag means a case with the right text but the wrong error flag
// still fails; SCOPED_TRACE tags each failure with the vector's name.
void check(Encoding enc, const std::vector<Vector>& vectors) {
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    Decoded d = decode(v.in, enc);
    EXPECT_EQ(d.text, v.want);
    EXPECT_EQ(d.had_errors, v.errors);
  }
}

// One U+FFFD per maximal subpart. "\xF0\x9F\x98" is a valid prefix of a four-byte sequence, so it
// gives one U+FFFD. In overlong "\xE0\x80\x80" no byte after E0 may follow it, so each of the
// three bytes gives its own U+FFFD.
TEST(Decode, Utf8ReplacesMaximalSubparts) {
  const std::string F = kFFFD;
  check(Encoding::Utf8, {
                            {"ascii", "plain", "plain", false},
                            {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9", false},
                            {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", false},
                            {"literal U+FFFD is no error", F, F, false},
                            {"lone lead at end", "a\xC3", "a" + F, true},
                            {"lead then ASCII: the ASCII is kept",
                             "\xC3"
                             "A",
                             F + "A", true},
                            {"overlong three-byte", "\xE0\x80\x80", F + F + F, true},
                            {"surrogate", "\xED\xA0\x80", F + F + F, true},
                            {"truncated four-byte at end", "\xF0\x9F\x98", F, true},
                            {"truncated four-byte then ASCII",
                             "\xF0\x9F\x98"
                             "A",
                             F + "A", true},
                            {"invalid lead C0", "\xC0\xAF", F + F, true},
                            {"above U+10FFFF", "\xF4\x90\x80\x80", F + F + F + F, true},
                            {"byte FF", "\xFF", F, true},
                            {"BOM is text here", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", false},
                        });
}

// Bytes pair into code units in the given order. A high surrogate followed by a non-low unit gives
// U+FFFD, and that unit is decoded again. A trailing odd byte gives one U+FFFD, but it merges with
// a pending high surrogate into a single one.
TEST(Decode, Utf16BothByteOrders) {
  const std::string F = kFFFD;
  check(Encoding::Utf16Le,
        {
            {"ascii", bytes({'h', 0, 'i', 0}), "hi", false},
            {"BMP", bytes({0x2D, 0x4E}), "\xE4\xB8\xAD", false},
            {"pair", bytes({0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80", false},
            {"lone high at end", bytes({0x3D, 0xD8}), F, true},
            {"high then non-low: the unit is kept", bytes({0x3D, 0xD8, 'A', 0}), F + "A", true},
            {"lone low", bytes({0x00, 0xDE, 'B', 0}), F + "B", true},
            {"odd byte at end", bytes({'A', 0, 'B'}), "A" + F, true},
            {"high then odd byte: one error", bytes({0x3D, 0xD8, 'A'}), F, true},
        });
  check(Encoding::Utf16Be, {
                               {"ascii", bytes({0, 'h', 0, 'i'}), "hi", false},
                               {"pair", bytes({0xD8, 0x3D, 0xDE, 0x00}), "\xF0\x9F\x98\x80", false},
                               {"lone low", bytes({0xDE, 0x00}), F, true},
                           });
}

// Never an error here: each byte maps to a code point, 0x80 to the euro sign and 0x81 to U+0081.
TEST(Decode, Windows1252MapsEveryByte) {
  check(Encoding::Windows1252, {
                                   {"ascii", "abc", "abc", false},
                                   {"euro", "\x80", "\xE2\x82\xAC", false},
                                   {"undefined 0x81 maps to U+0081", "\x81", "\xC2\x81", false},
                                   {"0x9F", "\x9F", "\xC5\xB8", false},
                                   {"latin-1 range", "caf\xE9", "caf\xC3\xA9", false},
                                   {"0xFF", "\xFF", "\xC3\xBF", false},
                               });
}

// One table runs under both encodings. 84 31 A4 39 gives U+FFFF; the next pointer has no code
// point; E3 32 9A 35 gives U+10FFFF. For 81 30 81 followed by a space, the bytes after the lead
// are read again: "0", then U+FFFD for the second 0x81, then the space.
TEST(Decode, Gb18030AndGbkShareTheDecoder) {
  const std::string F = kFFFD;
  const std::vector<Vector> vectors = {
      {"two-byte", bytes({0xD6, 0xD0, 0xCE, 0xC4}), "\xE4\xB8\xAD\xE6\x96\x87", false},  // 中文
      {"single 0x80 is the euro sign", bytes({0x80}), "\xE2\x82\xAC", false},
      {"two-byte euro", bytes({0xA2, 0xE3}), "\xE2\x82\xAC", false},
      {"A8BC is U+1E3F", bytes({0xA8, 0xBC}), "\xE1\xB8\xBF", false},
      {"A3A0 is U+3000", bytes({0xA3, 0xA0}), "\xE3\x80\x80", false},
      {"four-byte U+0080", bytes({0x81, 0x30, 0x81, 0x30}), "\xC2\x80", false},
      {"four-byte pointer 7457 is U+E7C7", bytes({0x81, 0x35, 0xF4, 0x37}), "\xEE\x9F\x87", false},
      {"last BMP pointer", bytes({0x84, 0x31, 0xA4, 0x39}), "\xEF\xBF\xBF", false},
      {"first pointer after the BMP is no code point", bytes({0x84, 0x31, 0xA5, 0x30}), F, true},
      {"first supplementary", bytes({0x90, 0x30, 0x81, 0x30}), "\xF0\x90\x80\x80", false},
      {"last supplementary", bytes({0xE3, 0x32, 0x9A, 0x35}), "\xF4\x8F\xBF\xBF", false},
      {"beyond U+10FFFF", bytes({0xE3, 0x32, 0x9A, 0x36}), F, true},
      {"lead then ASCII: the ASCII is kept", bytes({0x81, ' '}), F + " ", true},
      {"lead then 0x7F", bytes({0x81, 0x7F}), F + "\x7F", true},
      {"lead then 0xFF: both gone", bytes({0x81, 0xFF, 'a'}), F + "a", true},
      {"lead at end", bytes({0x81}), F, true},
      {"lead digit at end", bytes({0x81, 0x30}), F, true},
      {"three of four at end", bytes({0x81, 0x30, 0x81}), F, true},
      {"bad second of four: digit and byte again", bytes({0x81, 0x30, ' '}), F + "0 ", true},
      {"bad fourth: three bytes again", bytes({0x81, 0x30, 0x81, ' '}), F + "0" + F + " ", true},
      {"byte FF", bytes({0xFF}), F, true},
  };
  check(Encoding::Gb18030, vectors);
  check(Encoding::Gbk, vectors);
}

TEST(Decode, FileBytesTakeTheFirstAcceptableEncoding) {
  const std::string F = kFFFD;
  std::string five_fffd = "text";
  for (int i = 0; i < 5; ++i) five_fffd += F;
  std::string long_utf8(190, 'x');  // 190 + 10 x 3 = 220 bytes: 11 allowed
  for (int i = 0; i < 10; ++i) long_utf8 += F;
  // A BOM is dropped when its decoding is accepted. When the text after it is malformed, the
  // fallback decodes all bytes lossily as UTF-8. With a UTF-16 mark, FF and FE each become U+FFFD,
  // 00 becomes NUL and D8 becomes another U+FFFD.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"UTF-8 unchanged", "fn main() {}\n", "fn main() {}\n"},
      {"UTF-8 BOM dropped", "\xEF\xBB\xBFhi", "hi"},
      {"UTF-16LE BOM", bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), "hi"},
      {"UTF-16BE BOM", bytes({0xFE, 0xFF, 0, 'h', 0, 'i'}), "hi"},
      {"GBK Chinese", bytes({0xC4, 0xE3, 0xBA, 0xC3}), "\xE4\xBD\xA0\xE5\xA5\xBD"},  // 你好
      {"Latin-1 falls through to windows-1252", "caf\xE9 na\xEFve", "caf\xC3\xA9 na\xC3\xAFve"},
      {"five U+FFFD in a short UTF-8 text are accepted", five_fffd, five_fffd},
      {"a twentieth of a long text may be U+FFFD", long_utf8, long_utf8},
      {"malformed after a UTF-8 BOM: lossy, mark kept", "\xEF\xBB\xBF\xFF", "\xEF\xBB\xBF" + F},
      {"lone surrogate after a UTF-16 BOM: lossy raw bytes", bytes({0xFF, 0xFE, 0x00, 0xD8}),
       F + F + std::string(1, '\0') + F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_file_bytes(c.in), c.want);
  }

  // One replacement character too many: UTF-8 is refused and another
  // decoder's reading wins.
  std::string six = five_fffd + F;
  // Only asserts that the UTF-8 reading loses, not which later decoder's reading wins.
  EXPECT_NE(decode_file_bytes(six), six);
  // 226 bytes holding twelve U+FFFD: two past the ten that the 220-byte case shows are accepted.
  std::string too_many = long_utf8 + F + F;
  EXPECT_NE(decode_file_bytes(too_many), too_many);
}

// The GBK bytes for 中文 come back as UTF-8. A missing file's message carries the strerror text,
// matched here by substring.
TEST(Decode, ReadFileTextReportsErrors) {
  testing::TempDir dir;
  testing::write_file(dir / "gbk.c", bytes({0xD6, 0xD0, 0xCE, 0xC4}));
  auto text = read_file_text(dir / "gbk.c");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "\xE4\xB8\xAD\xE6\x96\x87");
  auto missing = read_file_text(dir / "missing.c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

TEST(Decode, BinaryAndControlCharacters) {
  std::string five(45, 'a');
  five += std::string(5, '\0');
  std::string six(44, 'a');
  six += std::string(6, '\0');
  // 50 characters make a tenth of 5, so five NULs are not "more than a tenth" and six are.
  EXPECT_FALSE(is_binary_content(five));  // 5 of 50: not more than 5
  EXPECT_TRUE(is_binary_content(six));
  EXPECT_FALSE(is_binary_content(""));
  EXPECT_FALSE(is_binary_content(std::string(200, '\f')));  // form feeds do not count
  // Characters, not bytes, are counted: 10 two-byte letters and one NUL.
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xC3\xA9";
  // 10 letters plus 1 control make 11 characters, a tenth rounded down is 1, and 1 is not more
  // than 1. With 2 controls there are 12 characters, a tenth is still 1, and 2 exceeds it.
  EXPECT_FALSE(is_binary_content(wide + std::string(1, '\x01')));
  EXPECT_TRUE(is_binary_content(wide + std::string(2, '\x01')));

  // The explicit length 14 keeps the embedded NUL, which the char-pointer constructor would stop
  // at. NUL, VT, FF, DEL and 0x1F go, while tab, CR and LF stay.
  EXPECT_EQ(strip_control_chars(std::string("a\0b\x0B"
                                            "c\x0C"
                                            "d\te\r\nf\x7F\x1F",
                                            14)),
            "abcd\te\r\nf");
  EXPECT_EQ(strip_control_chars(std::string(200, '\f')), "");
  EXPECT_EQ(strip_control_chars("caf\xC3\xA9\xC2\x85"), "caf\xC3\xA9\xC2\x85");  // C1 controls stay
}

// Random text is checked against a per-byte reference. Alphabet 128 yields all-ASCII text;
// alphabet 256 yields bytes that need not form valid UTF-8. The reference still counts a character
// for every byte that is not 10xxxxxx, so the two must agree on invalid input too.
TEST(Decode, CountTextMatchesAPlainCount) {
  // Lengths around the 16-byte blocks and the 255-block rounds of the fast path.
  std::mt19937 rng(7);
  for (size_t len : {0, 1, 15, 16, 17, 255 * 16 - 1, 255 * 16, 255 * 16 + 33, 20000}) {
    for (int alphabet : {128, 256}) {
      SCOPED_TRACE(std::to_string(len) + " bytes below " + std::to_string(alphabet));
      std::string text(len, '\0');
      for (char& c : text) c = static_cast<char>(rng() % alphabet);
      TextCounts want;
      for (unsigned char b : text) {
        // Counts ASCII and lead bytes; continuation bytes (top bits 10) do not start a scalar
        // value.
        want.chars += (b & 0xC0) != 0x80;
        bool binary = b < 9 || (b >= 14 && b <= 31) || b == 127;
        want.binary_controls += binary;
        want.stripped_controls += binary || b == 11 || b == 12;
        want.newlines += b == '\n';
        // Stays true only while every byte is below 0x80, so one high byte anywhere clears it.
        want.ascii = want.ascii && b < 0x80;
      }
      TextCounts got = count_text(text);
      EXPECT_EQ(got.chars, want.chars);
      EXPECT_EQ(got.binary_controls, want.binary_controls);
      EXPECT_EQ(got.stripped_controls, want.stripped_controls);
      EXPECT_EQ(got.newlines, want.newlines);
      EXPECT_EQ(got.ascii, want.ascii);
    }
  }
}

}  // namespace
}  // namespace korvo::index
