// Implementation notes: the UTF-8, UTF-16 and windows-1252 decoders follow
// the WHATWG Encoding Standard's algorithms step by step, including where a
// malformed sequence ends (the byte that broke it is decoded again). The
// gb18030 decoder (which is also the standard's GBK decoder) is the
// standard's state machine too; only its two mapping tables come from ICU's
// "gb18030" converter, read once on first use: the two-byte table
// (pointer -> BMP code point) and the four-byte BMP ranges. ICU ships
// GB18030-2005, which the standard's index follows, except that the standard
// maps 0xA3 0xA0 to U+3000 where GB18030-2005 has U+E5E5.
#include "index/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace korvo::index {
namespace {

constexpr std::string_view kReplacement = utf8::kReplacementText;

// Each maximal subpart of an ill-formed sequence is one U+FFFD; the byte
// that broke a sequence starts the next one.
Decoded decode_utf8(std::string_view in) {
  // Lossy conversion is done only for invalid input; valid input is copied unchanged.
  Decoded d;
  d.had_errors = !utf8::is_valid(in);
  d.text = d.had_errors ? utf8::lossy(in) : std::string(in);
  return d;
}

// index windows-1252 for 0x80..0x9F; 0xA0..0xFF map to themselves.
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

Decoded decode_windows1252(std::string_view in) {
  Decoded d;
  // Bytes 0x80 and above take two or three UTF-8 bytes, so the output needs more room than the
  // input.
  d.text.reserve(in.size() + in.size() / 4);
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      d.text += ch;
    } else if (b < 0xA0) {
      // For example 0x80 becomes U+20AC.
      utf8::append(d.text, kWindows1252High[b - 0x80]);
    } else {
      // Bytes 0xA0 to 0xFF keep their value as the code point and are written as two UTF-8 bytes.
      utf8::append(d.text, b);
    }
  }
  return d;
}

Decoded decode_utf16(std::string_view in, bool big_endian) {
  Decoded d;
  d.text.reserve(in.size() + in.size() / 2);
  // -1 means no byte of a unit is waiting; the next byte then becomes the first byte of a unit.
  int lead_byte = -1;
  uint32_t lead_surrogate = 0;
  auto error = [&] {
    d.text += kReplacement;
    d.had_errors = true;
  };
  for (char ch : in) {
    auto b = static_cast<unsigned char>(ch);
    if (lead_byte < 0) {
      lead_byte = b;
      continue;
    }
    // The order of the two bytes is set by big_endian, for example 0x41 0x00 is U+0041 in
    // little-endian.
    uint32_t unit = big_endian ? (static_cast<uint32_t>(lead_byte) << 8) | b
                               : (static_cast<uint32_t>(b) << 8) | static_cast<uint32_t>(lead_byte);
    lead_byte = -1;
    if (lead_surrogate != 0) {
      uint32_t high = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        utf8::append(d.text, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit is decoded again after the error.
      error();
    }
    // A high surrogate is held until the next unit; it produces no output yet.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      error();
    } else {
      utf8::append(d.text, unit);
    }
  }
  // A leftover odd byte, an unpaired high surrogate at the end, or both, produce a single U+FFFD.
  if (lead_byte >= 0 || lead_surrogate != 0) error();
  return d;
}

// ---- gb18030 ----

constexpr uint32_t kTwoBytePointers = 126 * 190;  // leads 0x81..0xFE
constexpr uint32_t kFourByteBmpPointers = 39420;  // pointers 0..39419

struct Gb18030Tables {
  std::vector<uint16_t> two_byte;   // 0: no code point
  std::vector<uint16_t> four_byte;  // BMP part of the ranges; 0: none
};

const Gb18030Tables& gb18030_tables() {
  static const Gb18030Tables tables = [] {
    Gb18030Tables t;
    // Zero means unmapped, so if ICU cannot open the converter every multi-byte sequence decodes
    // as an error.
    t.two_byte.assign(kTwoBytePointers, 0);
    t.four_byte.assign(kFourByteBmpPointers, 0);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("gb18030", &status);
    if (U_FAILURE(status) || cnv == nullptr) return t;  // every such sequence decodes as an error
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // Returns 0 unless the sequence converts to exactly one UTF-16 unit; the stop callback makes
    // unmappable input fail instead of being replaced.
    auto convert = [&](const char* src, int32_t len) -> uint16_t {
      UChar out[4];
      UErrorCode err = U_ZERO_ERROR;
      int32_t n = ucnv_toUChars(cnv, out, 4, src, len, &err);
      if (U_FAILURE(err) || n != 1) return 0;
      return out[0];
    };
    for (uint32_t p = 0; p < kTwoBytePointers; ++p) {
      // Pointer p is lead 0x81 + p / 190 and trail offset p % 190, with the trail skipping 0x7F; p
      // = 6555 gives lead 0xA3 and trail 95 + 0x41 = 0xA0.
      uint32_t t2 = p % 190;
      char seq[2] = {static_cast<char>(0x81 + p / 190),
                     static_cast<char>(t2 < 0x3F ? t2 + 0x40 : t2 + 0x41)};
      t.two_byte[p] = convert(seq, 2);
    }
    for (uint32_t p = 0; p < kFourByteBmpPointers; ++p) {
      // The inverse of the pointer formula in decode_gb18030: the four bytes are the digits of p
      // in the mixed radix 126, 10, 126, 10.
      char seq[4] = {static_cast<char>(0x81 + p / 12600), static_cast<char>(0x30 + p / 1260 % 10),
                     static_cast<char>(0x81 + p / 10 % 126), static_cast<char>(0x30 + p % 10)};
      t.four_byte[p] = convert(seq, 4);
    }
    ucnv_close(cnv);
    t.two_byte[6555] = 0x3000;  // 0xA3 0xA0, see the notes above
    t.four_byte[7457] = 0xE7C7;
    return t;
  }();
  return tables;
}

// The standard's "index gb18030 ranges code point"; 0 means null.
uint32_t gb18030_ranges_code_point(uint32_t pointer, const Gb18030Tables& t) {
  if (pointer < kFourByteBmpPointers) return t.four_byte[pointer];
  // Pointers 189000 to 1237575 map to U+10000 through U+10FFFF, because 1237575 - 189000 =
  // 0xFFFFF; pointers between the BMP table and 189000 map to nothing.
  if (pointer < 189000 || pointer > 1237575) return 0;
  return 0x10000 + (pointer - 189000);
}

Decoded decode_gb18030(std::string_view in) {
  const Gb18030Tables& t = gb18030_tables();
  Decoded d;
  d.text.reserve(in.size() + in.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // Bytes to decode again after an error go to the front of this queue.
  unsigned char pending[8];
  // At most three bytes are prepended at a time, and each is read back before the next state
  // change, so eight bytes are enough.
  size_t pending_count = 0;
  size_t i = 0;
  // Zero means the state is empty; no valid value for these bytes is 0, since the first and third
  // are at least 0x81 and the second at least 0x30.
  unsigned first = 0, second = 0, third = 0;
  auto error = [&] {
    d.text += kReplacement;
    d.had_errors = true;
  };
  auto push_back = [&](std::initializer_list<unsigned char> bytes) {
    // Called only when the queue is empty or holds bytes that come after
    // these, so prepend.
    unsigned char merged[8];
    size_t k = 0;
    for (unsigned char b : bytes) merged[k++] = b;
    for (size_t j = 0; j < pending_count; ++j) merged[k++] = pending[j];
    std::memcpy(pending, merged, k);
    pending_count = k;
  };
  for (;;) {
    unsigned b;
    if (pending_count > 0) {
      b = pending[0];
      std::memmove(pending, pending + 1, --pending_count);
    } else if (i < n) {
      b = p[i++];
    } else {
      break;
    }
    if (third != 0) {
      // The first byte is dropped, and the second, the third and this byte are decoded again as
      // fresh input after one U+FFFD.
      if (b < 0x30 || b > 0x39) {
        unsigned char s = static_cast<unsigned char>(second),
                      th = static_cast<unsigned char>(third);
        first = second = third = 0;
        push_back({s, th, static_cast<unsigned char>(b)});
        error();
        continue;
      }
      uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                         (third - 0x81) * 10 + (b - 0x30);
      first = second = third = 0;
      uint32_t cp = gb18030_ranges_code_point(pointer, t);
      if (cp == 0) {
        error();
      } else {
        utf8::append(d.text, cp);
      }
      continue;
    }
    if (second != 0) {
      // A second byte that is a digit must be followed by a byte in 0x81..0xFE to continue the
      // four-byte form.
      if (b >= 0x81 && b <= 0xFE) {
        third = b;
        continue;
      }
      unsigned char s = static_cast<unsigned char>(second);
      first = second = 0;
      push_back({s, static_cast<unsigned char>(b)});
      error();
      continue;
    }
    if (first != 0) {
      if (b >= 0x30 && b <= 0x39) {
        second = b;
        continue;
      }
      unsigned lead = first;
      first = 0;
      uint32_t cp = 0;
      // Trail bytes exclude 0x7F and 0xFF; the offset skips 0x7F, so 0x80 follows 0x7E in the
      // pointer.
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        unsigned offset = b < 0x7F ? 0x40 : 0x41;
        cp = t.two_byte[(lead - 0x81) * 190 + (b - offset)];
      }
      if (cp != 0) {
        utf8::append(d.text, cp);
        continue;
      }
      // Only an ASCII trail byte is decoded again; a byte of 0x80 or above is consumed by the
      // error.
      if (b < 0x80) push_back({static_cast<unsigned char>(b)});
      error();
      continue;
    }
    if (b < 0x80) {
      d.text += static_cast<char>(b);
    } else if (b == 0x80) {
      utf8::append(d.text, 0x20AC);
    } else if (b <= 0xFE) {
      first = b;
    } else {
      error();
    }
  }
  // Input that ends inside a sequence gives one U+FFFD, however many bytes it began with.
  if (first != 0 || second != 0 || third != 0) error();
  return d;
}

size_t count_replacements(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  // Counts non-overlapping occurrences of U+FFFD that were already in the text.
  while ((pos = text.find(kReplacement, pos)) != std::string_view::npos) {
    ++count;
    pos += kReplacement.size();
  }
  return count;
}

bool acceptable(const Decoded& d) {
  if (d.had_errors) return false;
  const size_t len = d.text.size();
  // For example 1000 bytes allow 50 U+FFFD; any text under 100 bytes allows 5.
  const size_t allowed = len < 100 ? 5 : len / 20;  // whole part of len x 0.05
  return count_replacements(d.text) <= allowed;
}

// Branch-free so that the loops over whole files vectorise.
inline bool is_binary_control(unsigned char b) {
  // The unsigned wrap of b - 0x0E sends bytes below 0x0E to large values, so the middle test holds
  // only for 0x0E..0x1F; together with b < 0x09 and 0x7F this leaves tab, LF, VT, FF and CR out.
  return (b < 0x09) | (static_cast<unsigned char>(b - 0x0E) <= 0x1F - 0x0E) | (b == 0x7F);
}
inline bool is_stripped_control(unsigned char b) {
  // The same as is_binary_control, plus VT and FF; tab, LF and CR are still kept.
  return (b < 0x09) | (static_cast<unsigned char>(b - 0x0B) <= 1) |
         (static_cast<unsigned char>(b - 0x0E) <= 0x1F - 0x0E) | (b == 0x7F);
}

}  // namespace

Decoded decode(std::string_view bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8:
      return decode_utf8(bytes);
    case Encoding::Gbk:
    case Encoding::Gb18030:
      return decode_gb18030(bytes);
    case Encoding::Windows1252:
      return decode_windows1252(bytes);
    case Encoding::Utf16Le:
      return decode_utf16(bytes, false);
    case Encoding::Utf16Be:
      return decode_utf16(bytes, true);
  }
  // Reached only for a value that matches no enumerator.
  return decode_utf8(bytes);
}

std::string decode_file_bytes(std::string&& bytes) {
  std::string_view view = bytes;
  const bool has_bom = view.starts_with("\xEF\xBB\xBF") || view.starts_with("\xFF\xFE") ||
                       view.starts_with("\xFE\xFF");
  // Without a BOM, valid UTF-8 with few enough U+FFFD is returned by moving the string, so no copy
  // or decode pass is made.
  if (!has_bom && utf8::is_valid(view)) {
    const size_t len = view.size();
    const size_t allowed = len < 100 ? 5 : len / 20;
    if (count_replacements(view) <= allowed) return std::move(bytes);
  }
  // `view` still refers to `bytes`, which stays alive for this call.
  return decode_file_bytes(view);
}

std::string decode_file_bytes(std::string_view bytes) {
  static constexpr Encoding kCandidates[] = {Encoding::Utf8, Encoding::Gbk, Encoding::Gb18030,
                                             Encoding::Windows1252};
  // With a BOM, every candidate decodes with the BOM's encoding, so the order of candidates
  // matters only without one.
  std::optional<Decoded> gb;  // GBK and gb18030 share one decoder: decode once
  for (Encoding candidate : kCandidates) {
    Decoded d;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
      d = decode_utf8(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE")) {
      d = decode_utf16(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
      d = decode_utf16(bytes.substr(2), true);
    } else if (candidate == Encoding::Gbk || candidate == Encoding::Gb18030) {
      if (!gb) gb = decode_gb18030(bytes);
      if (acceptable(*gb)) return std::move(gb->text);
      continue;
    } else {
      d = decode(bytes, candidate);
    }
    if (acceptable(d)) return std::move(d.text);
  }
  // When no candidate is acceptable, the whole input is converted lossily as UTF-8, BOM included.
  return utf8::lossy(bytes);
}

Result<std::string> read_file_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The message carries the path and the text for errno.
  if (fd < 0) return fail(path + ": " + std::strerror(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which can change it.
      int e = errno;
      ::close(fd);
      return fail(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // `bytes` is an lvalue, so the string_view overload is chosen and the fast move path is not
  // taken.
  return decode_file_bytes(bytes);
}

namespace {

void count_scalar(const unsigned char* p, size_t n, TextCounts& c) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    // Every byte that is not a UTF-8 continuation byte starts a character.
    c.chars += (b & 0xC0) != 0x80;
    const bool binary = is_binary_control(b);
    c.binary_controls += binary;
    c.stripped_controls += binary || b == 0x0B || b == 0x0C;
    c.newlines += b == '\n';
    // Only clears the flag; the tail after the vector loop keeps what the vector loop found.
    if (b >= 0x80) c.ascii = false;
  }
}

}  // namespace

// Every file's text goes through this, so it is written for SSE2 (the x86-64
// baseline): per 16 bytes, one mask per class, summed in byte lanes.
TextCounts count_text(std::string_view text) {
  TextCounts c;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i c8 = _mm_set1_epi8(8), c14 = _mm_set1_epi8(14), c17 = _mm_set1_epi8(17),
                c11 = _mm_set1_epi8(11), c1 = _mm_set1_epi8(1), c127 = _mm_set1_epi8(127),
                nl = _mm_set1_epi8('\n'), top2 = _mm_set1_epi8(static_cast<char>(0xC0)),
                cont = _mm_set1_epi8(static_cast<char>(0x80));
  // Unsigned v <= limit, because min(v, limit) equals v exactly then.
  auto le = [](__m128i v, __m128i limit) { return _mm_cmpeq_epi8(_mm_min_epu8(v, limit), v); };
  auto sum = [&](__m128i lanes) {
    __m128i s = _mm_sad_epu8(lanes, zero);
    // _mm_sad_epu8 leaves one sum in each 64-bit half; adding the low half and word 4 gives the
    // total.
    return static_cast<size_t>(_mm_cvtsi128_si32(s)) + static_cast<size_t>(_mm_extract_epi16(s, 4));
  };
  __m128i high = zero;
  size_t continuations = 0;
  while (i + 16 <= text.size()) {
    // Up to 255 blocks per round, so that no byte lane overflows.
    __m128i cont_n = zero, bin_n = zero, strip_n = zero, nl_n = zero;
    // Each matching lane of a compare is 0xFF, that is -1, so subtracting it adds one; 255 rounds
    // is the most a byte lane can hold.
    for (int k = 0; k < 255 && i + 16 <= text.size(); ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      high = _mm_or_si128(high, v);
      // Bytes of 8 or less, bytes 0x0E..0x1F (v - 14 at most 17) and 0x7F: the same classes as
      // is_binary_control.
      const __m128i binary = _mm_or_si128(_mm_or_si128(le(v, c8), le(_mm_sub_epi8(v, c14), c17)),
                                          _mm_cmpeq_epi8(v, c127));
      const __m128i vt_ff = le(_mm_sub_epi8(v, c11), c1);
      cont_n = _mm_sub_epi8(cont_n, _mm_cmpeq_epi8(_mm_and_si128(v, top2), cont));
      bin_n = _mm_sub_epi8(bin_n, binary);
      strip_n = _mm_sub_epi8(strip_n, _mm_or_si128(binary, vt_ff));
      nl_n = _mm_sub_epi8(nl_n, _mm_cmpeq_epi8(v, nl));
    }
    continuations += sum(cont_n);
    c.binary_controls += sum(bin_n);
    c.stripped_controls += sum(strip_n);
    c.newlines += sum(nl_n);
  }
  // Characters are the bytes read so far minus continuation bytes; count_scalar then adds the
  // tail's characters.
  c.chars = i - continuations;
  // A set top bit in any byte survives the running OR, so ASCII means no byte seen was 0x80 or
  // above.
  c.ascii = _mm_movemask_epi8(high) == 0;
#endif
  count_scalar(p + i, text.size() - i, c);
  return c;
}

bool is_binary_content(std::string_view text) {
  TextCounts c = count_text(text);
  // For example 100 characters allow up to 10 binary controls before the text counts as binary.
  return c.binary_controls > c.chars / 10;
}

void strip_control_chars_in_place(std::string& text) {
  // The count pass lets text with nothing to strip skip the erase and keep its buffer as it is.
  if (count_text(text).stripped_controls == 0) return;
  std::erase_if(text, [](char ch) { return is_stripped_control(static_cast<unsigned char>(ch)); });
}

std::string strip_control_chars(std::string_view text) {
  std::string out(text);
  strip_control_chars_in_place(out);
  return out;
}

}  // namespace korvo::index
