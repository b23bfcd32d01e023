#include "index/blob.h"

#include <algorithm>
#include <cstring>

#include "base/sha256.h"

namespace korvo::index {

std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines) {
  const auto newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return split_into_blobs(path, std::move(text), max_lines, newlines);
}

namespace {

// Bytes of `rest` up to and including its m-th "\n" (all of it when it has
// fewer). Counts a block at a time, which vectorises; lines are short, so a
// memchr per line would be mostly call overhead.
size_t span_of_lines(std::string_view rest, uint64_t m) {
  constexpr size_t kBlock = 64;
  const char* p = rest.data();
  size_t at = 0;
  while (rest.size() - at >= kBlock) {
    unsigned in_block = 0;
    for (size_t i = 0; i < kBlock; ++i) in_block += p[at + i] == '\n';
    if (in_block >= m) break;
    m -= in_block;
    at += kBlock;
  }
  for (; at < rest.size(); ++at) {
    if (p[at] == '\n' && --m == 0) return at + 1;
  }
  return rest.size();
}

// Calls fn(chunk_number, chunk_count, chunk) for each blob of `text`, where
// chunk is the blob's content before its "\r\n" are joined to "\n" (see
// for_each_piece); chunk_count is 0 when the text is one blob unchanged.
template <typename Fn>
void for_each_chunk(std::string_view text, uint64_t max_lines, size_t newlines, Fn&& fn) {
  const uint64_t m = max_lines == 0 ? kDefaultMaxLinesPerBlob : max_lines;
  const uint64_t lines = newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);
  if (lines <= m) {
    fn(uint64_t{1}, uint64_t{0}, text);
    return;
  }
  const uint64_t chunks = (lines + m - 1) / m;
  std::string_view rest = text;
  for (uint64_t i = 1; i <= chunks; ++i) {
    // The chunk is the text up to its m-th line end; its lines joined by
    // "\n" are those bytes without the last line end and without every "\r"
    // that stands right before a "\n".
    const size_t span = span_of_lines(rest, m);
    std::string_view chunk = rest.substr(0, span);
    rest.remove_prefix(span);
    if (chunk.ends_with('\n')) {
      chunk.remove_suffix(1);
      if (chunk.ends_with('\r')) chunk.remove_suffix(1);
    }
    fn(i, chunks, chunk);
  }
}

// Calls fn(piece) for the pieces of a split chunk whose concatenation is its
// content: the chunk without each "\r" that stands right before a "\n".
template <typename Fn>
void for_each_piece(std::string_view chunk, Fn&& fn) {
  size_t from = 0;
  for (size_t crlf = chunk.find("\r\n"); crlf != std::string_view::npos;
       crlf = chunk.find("\r\n", from)) {
    fn(chunk.substr(from, crlf - from));
    from = crlf + 1;  // keeps the "\n"
  }
  fn(chunk.substr(from));
}

std::string chunk_suffix(uint64_t i, uint64_t chunks) {
  return "#chunk" + std::to_string(i) + "of" + std::to_string(chunks);
}

}  // namespace

std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines,
                                   size_t newlines) {
  std::vector<Blob> blobs;
  for_each_chunk(
      text, max_lines, newlines, [&](uint64_t i, uint64_t chunks, std::string_view chunk) {
        if (chunks == 0) {
          blobs.push_back(Blob{std::string(path), std::move(text)});
          return;
        }
        if (blobs.empty()) blobs.reserve(chunks);
        std::string content;
        content.reserve(chunk.size());
        for_each_piece(chunk, [&](std::string_view piece) { content.append(piece); });
        blobs.push_back(Blob{std::string(path) + chunk_suffix(i, chunks), std::move(content)});
      });
  return blobs;
}

std::vector<std::string> blob_names_of(std::string_view path, std::string_view text,
                                       uint64_t max_lines, size_t newlines,
                                       std::vector<BlobOutline>* outlines) {
  std::vector<std::string> names;
  for_each_chunk(text, max_lines, newlines,
                 [&](uint64_t i, uint64_t chunks, std::string_view chunk) {
                   Sha256 hash;
                   hash.update(path);
                   std::string suffix;
                   size_t size = path.size();
                   if (chunks == 0) {
                     hash.update(chunk);
                     size += chunk.size();
                   } else {
                     if (names.empty()) names.reserve(chunks);
                     suffix = chunk_suffix(i, chunks);
                     hash.update(suffix);
                     size += suffix.size();
                     for_each_piece(chunk, [&](std::string_view piece) {
                       hash.update(piece);
                       size += piece.size();
                     });
                   }
                   names.push_back(hash.hex_digest());
                   if (outlines != nullptr)
                     outlines->push_back({std::string(path) + suffix, static_cast<uint32_t>(size)});
                 });
  return names;
}

std::string calculate_blob_name(std::string_view path, std::string_view content) {
  Sha256 hash;
  hash.update(path);
  hash.update(content);
  return hash.hex_digest();
}

}  // namespace korvo::index
