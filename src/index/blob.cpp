#include "index/blob.h"

#include <algorithm>
#include <cstring>

#include "base/sha256.h"

namespace korvo::index {

std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines) {
  const auto newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return split_into_blobs(path, std::move(text), max_lines, newlines);
}

std::vector<Blob> split_into_blobs(std::string_view path, std::string text, uint64_t max_lines,
                                   size_t newlines) {
  const uint64_t m = max_lines == 0 ? kDefaultMaxLinesPerBlob : max_lines;
  const uint64_t lines = newlines + (!text.empty() && text.back() != '\n' ? 1 : 0);

  std::vector<Blob> blobs;
  if (lines <= m) {
    blobs.push_back(Blob{std::string(path), std::move(text)});
    return blobs;
  }

  const uint64_t chunks = (lines + m - 1) / m;
  blobs.reserve(chunks);
  std::string_view rest = text;
  for (uint64_t i = 1; i <= chunks; ++i) {
    // The chunk is the text up to its m-th line end; its lines joined by
    // "\n" are those bytes without the last line end and without every "\r"
    // that stands right before a "\n".
    size_t span = 0;
    for (uint64_t k = 0; k < m && span < rest.size(); ++k) {
      const void* nl = std::memchr(rest.data() + span, '\n', rest.size() - span);
      span = nl == nullptr ? rest.size()
                           : static_cast<size_t>(static_cast<const char*>(nl) - rest.data()) + 1;
    }
    std::string_view chunk = rest.substr(0, span);
    rest.remove_prefix(span);
    if (chunk.ends_with('\n')) {
      chunk.remove_suffix(1);
      if (chunk.ends_with('\r')) chunk.remove_suffix(1);
    }
    std::string content;
    size_t crlf = chunk.find("\r\n");
    if (crlf == std::string_view::npos) {
      content.assign(chunk);
    } else {
      content.reserve(chunk.size());
      size_t from = 0;
      for (; crlf != std::string_view::npos; crlf = chunk.find("\r\n", from)) {
        content.append(chunk.substr(from, crlf - from));
        from = crlf + 1;  // keeps the "\n"
      }
      content.append(chunk.substr(from));
    }
    std::string chunk_path(path);
    chunk_path += "#chunk" + std::to_string(i) + "of" + std::to_string(chunks);
    blobs.push_back(Blob{std::move(chunk_path), std::move(content)});
  }
  return blobs;
}

std::string calculate_blob_name(std::string_view path, std::string_view content) {
  Sha256 hash;
  hash.update(path);
  hash.update(content);
  return hash.hex_digest();
}

}  // namespace korvo::index
