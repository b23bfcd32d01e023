// How blob content is kept on disk: text of a few hundred bytes or more as
// one zstd frame (fast level; source code shrinks to a quarter or a third),
// shorter text as it is. The stored column then holds a BLOB or TEXT value,
// and its SQL type tells which. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::backend {

// The bytes to store for `text`; `compressed` tells whether they are a
// zstd frame.
std::string encode_content(std::string_view text, bool& compressed);

// The text back from stored bytes; an error for a damaged frame.
Result<std::string> decode_content(std::string_view stored, bool compressed);

}  // namespace korvo::backend
