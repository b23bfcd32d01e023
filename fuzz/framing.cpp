// The MCP framing reader over arbitrary input bytes, read the way the server
// loop reads standard input: message after message, bad frames skipped, until
// the end of input. The source hands out bytes in short, uneven reads so that
// every buffer refill path runs.
#include "mcp/framing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

class ChoppedSource final : public korvo::mcp::ByteSource {
 public:
  explicit ChoppedSource(std::string_view bytes) : bytes_(bytes) {}
  korvo::Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min({size, bytes_.size(), size_t{1} + (calls_++ % 13)});
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvo::mcp;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ChoppedSource source(input);
  BufferedReader reader(source, 64);
  FramingMode mode = FramingMode::Auto;
  // Every message consumes at least one byte, so the loop ends.
  for (size_t messages = 0;; ++messages) {
    if (messages > size + 1) __builtin_trap();  // a reader that no longer advances
    ReadResult message = read_message(reader, mode);
    if (!message) {
      if (reader.source_failed()) __builtin_trap();  // the source never fails
      continue;
    }
    if (!*message) break;
    if ((*message)->size() > kMaxMessageBytes) __builtin_trap();
  }
  return 0;
}
