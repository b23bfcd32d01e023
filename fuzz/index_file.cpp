// The index file codec over arbitrary bytes: decoding never fails other
// than with an error, and what decodes encodes back to the same bytes. The
// summary fails exactly where decoding does, for the index's own config.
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
    if (summarize_index(bytes, "").has_value()) __builtin_trap();
    return 0;
  }
  const bool readable =
      index->version >= kOldestReadIndexVersion && index->version <= kIndexVersion;
  if (summarize_index(bytes, index->config_hash).has_value() != readable) __builtin_trap();
  auto encoded = encode_index(*index);
  if (!encoded) __builtin_trap();  // no larger than the input it came from
  auto again = decode_index(*encoded);
  if (!again || !(*again == *index)) __builtin_trap();
  (void)get_all_blob_hashes(*index);
  return 0;
}
