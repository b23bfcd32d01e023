#include "http/request_parser.h"

#include <string_view>

namespace web {

// Reads the request line ("GET /path HTTP/1.1") and the header fields of an
// incoming message. Header names are case-insensitive; a field may not span
// lines.
ParseStatus RequestParser::parse_headers(std::string_view buffer, Request& out) {
  size_t line_end = buffer.find("\r\n");
  if (line_end == std::string_view::npos) return ParseStatus::NeedMore;
  if (!parse_request_line(buffer.substr(0, line_end), out)) return ParseStatus::Invalid;
  size_t pos = line_end + 2;
  while (pos < buffer.size()) {
    size_t end = buffer.find("\r\n", pos);
    if (end == std::string_view::npos) return ParseStatus::NeedMore;
    if (end == pos) return ParseStatus::Complete;  // blank line ends the header block
    std::string_view field = buffer.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) return ParseStatus::Invalid;
    out.headers.emplace(to_lower(field.substr(0, colon)), trim(field.substr(colon + 1)));
    pos = end + 2;
  }
  return ParseStatus::NeedMore;
}

bool RequestParser::parse_request_line(std::string_view line, Request& out) {
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == sp2) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  return out.version == "HTTP/1.1" || out.version == "HTTP/1.0";
}

}  // namespace web
