/*
 * Checks how blobs are named and split. A name is the SHA-256 of the path and content joined with
 * no separator. Text with at most max_lines lines stays one blob, byte for byte, even with "\r\n"
 * endings. Longer text is cut into numbered chunks with their "\r" before "\n" removed, and these
 * chunks are compared with a plain line-by-line reference. blob_names_of must give the same names,
 * paths and sizes as split_into_blobs followed by calculate_blob_name.
 */
#include "index/blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/sha256.h"

namespace korvo::index {
namespace {

std::string numbered_lines(int n, const char* eol) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + eol;
  return s;
}

TEST(Blob, NameIsSha256OfPathThenContent) {
  // A fixed expected digest, so any change to what is hashed or in what order makes this fail.
  EXPECT_EQ(calculate_blob_name("a.txt", "abc"),
            "1bf53d5253559816cc482e46ab45e8d2f073a442ed30188dbd7542cd562f0891");
  EXPECT_NE(calculate_blob_name("b.txt", "abc"), calculate_blob_name("a.txt", "abc"));
  // No separator: only the concatenation counts.
  EXPECT_EQ(calculate_blob_name("a.tx", "tabc"), calculate_blob_name("a.txt", "abc"));
}

TEST(Blob, UpToMaxLinesIsOneBlobUnchanged) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t max_lines;
  } cases[] = {
      {"800 lines", numbered_lines(800, "\n"), 800},
      {"CRLF kept", numbered_lines(10, "\r\n"), 800},
      {"no final newline", "a\nb", 2},
      {"empty file", "", 800},
      {"zero counts as 800", numbered_lines(800, "\n"), 0},
      {"final CR without LF", "a\r", 1},
  };
  // "a\r" is one line because it has no "\n" and does not end with one, so with max_lines 1 it
  // stays whole and keeps its "\r".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blobs = split_into_blobs("src/f.py", c.text, c.max_lines);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].path, "src/f.py");
    EXPECT_EQ(blobs[0].content, c.text);
  }
}

TEST(Blob, LongFilesSplitIntoNumberedChunks) {
  // 801 lines at 800 per blob gives (801 + 799) / 800 = 2 chunks; the second holds only the last
  // line, without its "\n".
  auto blobs = split_into_blobs("f.py", numbered_lines(801, "\n"), 800);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].path, "f.py#chunk1of2");
  EXPECT_EQ(blobs[1].path, "f.py#chunk2of2");
  EXPECT_EQ(blobs[1].content, "line 801");
  EXPECT_TRUE(blobs[0].content.starts_with("line 1\nline 2\n"));
  EXPECT_TRUE(blobs[0].content.ends_with("\nline 800"));

  // max_lines 0 means 800, so 1600 "\r\n" lines make two chunks of 800; no "\r" remains in either,
  // and neither ends with "\n".
  auto crlf = split_into_blobs("w.txt", numbered_lines(1600, "\r\n"), 0);
  ASSERT_EQ(crlf.size(), 2u);
  for (const Blob& b : crlf) {
    EXPECT_EQ(b.content.find('\r'), std::string::npos);
    EXPECT_NE(b.content.back(), '\n');
  }
  EXPECT_EQ(crlf[1].content.substr(0, 9), "line 801\n");

  // Empty lines count and keep their place.
  auto gaps = split_into_blobs("g", "a\n\nb\n", 2);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].content, "a\n");
  EXPECT_EQ(gaps[1].content, "b");

  auto ten = split_into_blobs("t", numbered_lines(25, "\n"), 10);
  ASSERT_EQ(ten.size(), 3u);
  EXPECT_EQ(ten[2].path, "t#chunk3of3");
  EXPECT_EQ(ten[2].content, "line 21\nline 22\nline 23\nline 24\nline 25");
}

// The splitting rule written out line by line, as the reference for the
// one-pass version.
std::vector<std::string> reference_chunks(std::string_view text, size_t m) {
  // Cuts at each "\n" and drops one "\r" right before it; a trailing "\r" with no "\n" after it is
  // kept, and text that ends with "\n" adds no empty final line.
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  std::vector<std::string> chunks;
  for (size_t i = 0; i < lines.size(); i += m) {
    std::string c;
    for (size_t k = i; k < std::min(lines.size(), i + m); ++k) c += (k > i ? "\n" : "") + lines[k];
    chunks.push_back(c);
  }
  return chunks;
}

TEST(Blob, ChunksFollowTheLineRuleForAnyLineEndings) {
  const std::string texts[] = {
      "a\r\nb\r\nc\r\nd\r\ne",      // Windows endings, no final newline
      "a\rb\r\nc\n\r\nd\r\r\ne\r",  // lone "\r", "\r\r\n", a final "\r" kept
      "\n\n\n\n\n\n\n",             // only empty lines
      "x\r\n\r\n\r\ny\r\nz\r\n",    // a chunk that ends on an empty "\r\n" line
      "1\n2\r\n3\n4\r\n5\n6\r\n7\r",
  };
  for (const auto& text : texts) {
    for (size_t m : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(text) << " m=" << m);
      auto expected = reference_chunks(text, m);
      // Texts the reference sees as one chunk are skipped, because a single blob keeps its "\r\n"
      // while the reference has removed them.
      if (expected.size() <= 1) continue;  // one blob keeps the text unchanged
      auto blobs = split_into_blobs("p", text, m);
      ASSERT_EQ(blobs.size(), expected.size());
      for (size_t i = 0; i < blobs.size(); ++i)
        EXPECT_EQ(blobs[i].content, expected[i]) << "chunk " << i + 1;
    }
  }
}

// Naming without copying gives the names, paths and sizes of the blobs the
// split makes, for short and long lines, line ends inside and across the
// blocks the line search counts in, and every ending.
TEST(Blob, NamesWithoutCopyingMatchTheSplit) {
  // Line lengths run from 0 to 149 and every third line ends in "\r\n", so line ends fall at many
  // offsets inside and across 64-byte blocks.
  std::string long_lines;
  for (int i = 0; i < 300; ++i)
    long_lines += std::string(static_cast<size_t>(i % 150), 'x') + (i % 3 ? "\n" : "\r\n");
  // With 200 "\n" and m = 64, each chunk ends exactly at the end of a 64-byte block.
  const std::string texts[] = {
      "",
      "one line",
      "a\r\nb\r\nc\r\nd\r\ne",
      "a\rb\r\nc\n\r\nd\r\r\ne\r",
      std::string(200, '\n'),
      long_lines,
      numbered_lines(2000, "\n"),
  };
  for (const auto& text : texts) {
    for (uint64_t m : {1, 2, 3, 7, 64, 65, 800}) {
      SCOPED_TRACE(::testing::Message() << "size " << text.size() << " m=" << m);
      // The same count the one-argument split_into_blobs takes, so both calls see the same line
      // total.
      const auto newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
      auto blobs = split_into_blobs("dir/p.c", text, m);
      std::vector<BlobOutline> outlines;
      auto names = blob_names_of("dir/p.c", text, m, newlines, &outlines);
      ASSERT_EQ(names.size(), blobs.size());
      ASSERT_EQ(outlines.size(), blobs.size());
      for (size_t i = 0; i < blobs.size(); ++i) {
        EXPECT_EQ(names[i], calculate_blob_name(blobs[i].path, blobs[i].content)) << "blob " << i;
        EXPECT_EQ(outlines[i].path, blobs[i].path);
        // An outline's size counts the path together with the content, which for a split file
        // includes the "#chunk" suffix.
        EXPECT_EQ(outlines[i].bytes, blobs[i].path.size() + blobs[i].content.size());
      }
    }
  }
}

}  // namespace
}  // namespace korvo::index
