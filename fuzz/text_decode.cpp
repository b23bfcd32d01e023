// The text decoders over arbitrary bytes: every decoder gives valid UTF-8,
// and the control-character helpers agree with each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "index/decode.h"

// Runs every decoder and text helper over the same arbitrary bytes and traps on the first broken
// invariant. Each of the six encodings must yield valid UTF-8, and a UTF-8 decode without errors
// must return the input unchanged. Over valid input, stepping with utf8::next must account for
// every byte as a multi-byte or matching ASCII character. Lossy conversion must give valid UTF-8
// and leave valid input as it is. decode_file_bytes must agree for a view and an owned copy. The
// copying and in-place strippers must match, removing exactly counts.stripped_controls bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::index;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (Encoding e : {Encoding::Utf8, Encoding::Gbk, Encoding::Gb18030, Encoding::Windows1252,
                     Encoding::Utf16Le, Encoding::Utf16Be}) {
    Decoded d = decode(bytes, e);
    if (!korvo::utf8::is_valid(d.text)) __builtin_trap();
    if (e == Encoding::Utf8 && !d.had_errors && d.text != bytes) __builtin_trap();
  }
  std::string lossy = korvo::utf8::lossy(bytes);
  // Reading character by character agrees with the validator.
  size_t pos = 0, well_formed = 0;
  while (pos < bytes.size()) {
    const size_t at = pos;
    const char32_t c = korvo::utf8::next(bytes, &pos);
    if (pos - at > 1 || (c < 0x80 && c == static_cast<unsigned char>(bytes[at])))
      well_formed += pos - at;
  }
  if (korvo::utf8::is_valid(bytes) && well_formed != bytes.size()) __builtin_trap();
  if (!korvo::utf8::is_valid(lossy)) __builtin_trap();
  if (korvo::utf8::is_valid(bytes) && lossy != bytes) __builtin_trap();

  std::string text = decode_file_bytes(bytes);
  if (!korvo::utf8::is_valid(text)) __builtin_trap();
  if (decode_file_bytes(std::string(bytes)) != text) __builtin_trap();

  TextCounts counts = count_text(text);
  if (counts.chars != korvo::utf8::length(text)) __builtin_trap();
  (void)is_binary_content(text);
  std::string stripped = strip_control_chars(text);
  std::string in_place = text;
  strip_control_chars_in_place(in_place);
  if (stripped != in_place) __builtin_trap();
  if (stripped.size() + counts.stripped_controls != text.size()) __builtin_trap();
  if (!korvo::utf8::is_valid(stripped)) __builtin_trap();
  return 0;
}
