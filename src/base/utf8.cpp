/*
 * Validates, decodes and repairs UTF-8 from one table, lead_of, which gives the sequence length
 * and allowed second-byte range for each first byte. sequence_length checks one sequence against
 * it; next, first_invalid and lossy build on that, and invalid_length sets how many bad bytes one
 * replacement covers. floor, start_before and length look only at continuation-byte bits and do
 * not validate.
 */
#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvo::utf8 {
namespace {

struct Lead {
  size_t len;            // 0: no sequence starts with this byte
  unsigned char lo, hi;  // range of the second byte
};

// What the first byte allows (Unicode's table of well-formed sequences).
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  // The narrowed second-byte ranges exclude overlong forms (E0 80..9F, F0 80..8F), surrogates (ED
  // A0..BF) and values above U+10FFFF (F4 90..BF). C0, C1 and F5..FF start nothing.
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

size_t sequence_length(std::string_view s, size_t i) {
  const unsigned char* p = bytes(s);
  const Lead lead = lead_of(p[i]);
  // 0 for a byte that starts nothing, including a stray continuation byte; 1 for ASCII.
  if (lead.len <= 1) return lead.len;
  // The bounds are checked before any following byte is read; only the second byte has a narrowed
  // range, and later ones just need the 10xxxxxx form.
  if (i + lead.len > s.size() || p[i + 1] < lead.lo || p[i + 1] > lead.hi) return 0;
  for (size_t k = 2; k < lead.len; ++k)
    if ((p[i + k] & 0xC0) != 0x80) return 0;
  return lead.len;
}

size_t invalid_length(std::string_view s, size_t i) {
  const unsigned char* p = bytes(s);
  const Lead lead = lead_of(p[i]);
  if (lead.len <= 1) return 1;
  // The lead byte and every following byte that could still continue it.
  size_t j = i + 1;
  // ED A0 80: A0 is outside ED's range, so only ED is covered (length 1), and A0 and 80 each get
  // their own replacement later.
  if (j < s.size() && p[j] >= lead.lo && p[j] <= lead.hi) {
    ++j;
    while (j < i + lead.len && j < s.size() && (p[j] & 0xC0) == 0x80) ++j;
  }
  return j - i;
}

char32_t next(std::string_view s, size_t* i) {
  const unsigned char* p = bytes(s);
  const size_t at = *i;
  const size_t len = sequence_length(s, at);
  if (len == 0) {
    *i = at + 1;
    return kReplacement;
  }
  *i = at + len;
  if (len == 1) return p[at];
  // 0x7F >> len keeps the lead's payload bits: mask 0x1F, 0x0F, 0x07 for lengths 2, 3, 4. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = p[at] & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[at + k] & 0x3F);
  return cp;
}

std::optional<size_t> first_invalid(std::string_view s) {
  const unsigned char* p = bytes(s);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Source text is mostly ASCII: skip it 16 bytes at a time.
    while (i + 16 <= n &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0)
      i += 16;
    // The mask is zero only when none of the 16 bytes has its high bit set; the skip can end
    // exactly at n.
    if (i >= n) break;
#endif
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) {
  auto bad = first_invalid(s);
  if (!bad) return std::string(s);
  std::string out;
  // The extra 16 bytes leave room for replacements, each three bytes and possibly standing for a
  // single input byte.
  out.reserve(s.size() + 16);
  // The valid prefix found by first_invalid is copied in one step.
  out.append(s.substr(0, *bad));
  size_t i = *bad;
  while (i < s.size()) {
    const size_t len = sequence_length(s, i);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacementText);
      i += invalid_length(s, i);
    }
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  // Widths follow the encoding limits: below 0x80 one byte, 0x800 two, 0x10000 three, else four.
  // U+20AC gives E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t floor(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  // Steps back over continuation bytes at s[i] so no character is cut: C3 A9 with max_bytes 1
  // gives 0.
  size_t i = max_bytes;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t start_before(std::string_view s, size_t end) {
  // Moves back at most three bytes (end - i < 4), the longest sequence, and stops at index 0.
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t length(std::string_view s) {
  size_t n = 0;
  // Counts bytes that are not continuation bytes; this equals the character count only for
  // well-formed input.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_white_space(char32_t c) {
  // 09..0D are tab, LF, VT, FF and CR; U+200B falls outside 2000..200A and is not white space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace korvo::utf8
