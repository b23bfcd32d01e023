// UTF-8, in one place. Well-formed means what Unicode's table of well-formed
// byte sequences allows: no overlong forms (C0 80, E0 80 80), no surrogates
// (ED A0 80 is U+D800), nothing above U+10FFFF, no sequence cut short.
// Everything that reads characters out of bytes goes through here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// Length (1 to 4) of the well-formed sequence that starts at s[i], or 0 when
// none does. i < s.size().
size_t sequence_length(std::string_view s, size_t i);

// For an i where no well-formed sequence starts: how many bytes one U+FFFD
// stands for, the maximal subpart of a sequence (at least 1), as Unicode
// recommends and the WHATWG decoder does. "E1 80 41" is one U+FFFD and "A".
size_t invalid_length(std::string_view s, size_t i);

// The character at s[*i]; *i moves past it. A byte that starts no
// well-formed sequence gives U+FFFD and moves *i by one.
char32_t next(std::string_view s, size_t* i);

// Offset of the first byte that starts no well-formed sequence.
std::optional<size_t> first_invalid(std::string_view s);
inline bool is_valid(std::string_view s) { return !first_invalid(s); }

// `s` with each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the encoding of a Unicode scalar value.
void append(std::string& out, char32_t cp);

// The largest prefix length <= max_bytes that ends on a character boundary.
size_t floor(std::string_view s, size_t max_bytes);
// Start of the character that ends just before `end` (0 < end <= size).
size_t start_before(std::string_view s, size_t end);
// Number of characters in well-formed text.
size_t length(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace korvo::utf8
