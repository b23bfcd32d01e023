// Text helpers that know Unicode white space and line ends, for the texts of
// people and services (conversations, settings, streamed answers). Pure
// functions, thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace korvo::text {

// `s` without Unicode White_Space (UTF-8) at both ends.
std::string_view trim_unicode(std::string_view s);

// Lines of a text: a line feed ends a line, a carriage return just before it
// is dropped, and a final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace korvo::text
