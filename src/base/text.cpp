/*
 * Trims Unicode white space and splits text into lines, decoding through utf8::next; both return
 * views into the input.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace korvo::text {

std::string_view trim_unicode(std::string_view s) {
  // begin == s.size() marks "no non-space seen yet"; end follows the byte after the last non-space
  // character. Invalid bytes decode to U+FFFD, which is not white space, so they are kept.
  size_t begin = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = utf8::next(s, &i);
    if (!utf8::is_white_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  // Empty or all-space input gives an empty view at the end of s.
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    // Only a CR directly before an LF is dropped; a lone CR stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace korvo::text
