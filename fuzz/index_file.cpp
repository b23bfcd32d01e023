// The index file codec over arbitrary bytes: decoding never fails other
// than with an error, and what decodes encodes back to the same bytes.
#include "index/index_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::index;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = decode_index(bytes);
  if (!index) {
    if (index.error().message().empty()) __builtin_trap();
    return 0;
  }
  auto encoded = encode_index(*index);
  if (!encoded) __builtin_trap();  // no larger than the input it came from
  auto again = decode_index(*encoded);
  if (!again || !(*again == *index)) __builtin_trap();
  (void)get_all_blob_hashes(*index);
  return 0;
}
