// Text decoding of project files with the WHATWG Encoding Standard decoders
// (UTF-8, GBK, gb18030, windows-1252, UTF-16LE, UTF-16BE), the choice among
// them for one file, and the binary and control-character rules. Pure
// functions, safe on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::index {

enum class Encoding { Utf8, Gbk, Gb18030, Windows1252, Utf16Le, Utf16Be };

struct Decoded {
  std::string text;  // UTF-8; every malformed sequence became one U+FFFD
  bool had_errors = false;
};

// One decoder run over all of `bytes` (no BOM handling: a BOM decodes as
// U+FEFF). GBK and gb18030 share one decoder, as the standard defines.
Decoded decode(std::string_view bytes, Encoding encoding);

// The text of a file's bytes: tries UTF-8, GBK, gb18030, windows-1252 in
// turn (a UTF-8 or UTF-16 byte-order mark overrides the candidate) and takes
// the first decoding without malformed sequences and with few enough U+FFFD;
// else the bytes decoded lossily as UTF-8, mark included.
std::string decode_file_bytes(std::string_view bytes);
// The same, reusing the buffer when the bytes are accepted as UTF-8 as they are.
std::string decode_file_bytes(std::string&& bytes);

// Reads the whole file and decodes it as decode_file_bytes does. Fails with
// "{path}: {strerror}" when the file cannot be read.
Result<std::string> read_file_text(const std::string& path);

// Byte classes of a UTF-8 text, counted in one pass.
struct TextCounts {
  size_t chars = 0;              // Unicode scalar values (bytes that start one)
  size_t binary_controls = 0;    // U+0000-U+0008, U+000E-U+001F, U+007F
  size_t stripped_controls = 0;  // those and U+000B, U+000C
  size_t newlines = 0;           // U+000A
  bool ascii = true;             // no byte above 0x7F
};
TextCounts count_text(std::string_view text);

// True when more than a tenth (rounded down) of the characters are control
// characters other than tab, LF, VT, FF and CR. Expects UTF-8.
bool is_binary_content(std::string_view text);

// Removes U+0000-U+0008, U+000B, U+000C, U+000E-U+001F and U+007F.
std::string strip_control_chars(std::string_view text);
void strip_control_chars_in_place(std::string& text);

}  // namespace korvo::index
