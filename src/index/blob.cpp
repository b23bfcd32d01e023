#include "index/blob.h"

#include <algorithm>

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
    // The chunk's bytes end at its m-th line end at the latest: size the
    // content once instead of growing it line by line.
    size_t span = 0;
    for (uint64_t k = 0; k < m && span < rest.size(); ++k) {
      size_t end = rest.find('\n', span);
      span = end == std::string_view::npos ? rest.size() : end + 1;
    }
    std::string content;
    content.reserve(span);
    for (uint64_t k = 0; k < m && !rest.empty(); ++k) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (k > 0) content += '\n';
      content += line;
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
