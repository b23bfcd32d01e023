// Blobs: the units the indexing service stores. A file's text is cut into
// chunks of at most max_lines_per_blob lines, and every blob is named by the
// SHA-256 of its path followed by its content. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::index {

// Largest file considered, and largest text after stripping, in bytes.
inline constexpr uint64_t kMaxFileBytes = 131072;
inline constexpr uint64_t kDefaultMaxLinesPerBlob = 800;

struct Blob {
  std::string path;     // relative path, "#chunk{i}of{k}" appended for a split file
  std::string content;  // UTF-8 text
};

// One blob holding `text` unchanged when it has at most `max_lines` lines
// (0 counts as 800); otherwise chunks of max_lines lines joined with "\n",
// without line endings at their ends, with paths "{path}#chunk{i}of{k}".
std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines);
// The same when the number of "\n" in `text` is already known.
std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines,
                                   size_t newlines);

// A blob without its content.
struct BlobOutline {
  std::string path;
  uint32_t bytes = 0;  // of the path and the content together
};

// The names of the blobs split_into_blobs(path, text, max_lines, newlines)
// makes, in order, without copying the text; `outlines`, when given, gets
// each blob's path and size.
std::vector<std::string> blob_names_of(std::string_view path, std::string_view text,
                                       uint64_t max_lines, size_t newlines,
                                       std::vector<BlobOutline>* outlines = nullptr);

// Lower-case hex SHA-256 of path's bytes followed by content's bytes.
std::string calculate_blob_name(std::string_view path, std::string_view content);

}  // namespace korvo::index
