// Message framing on the server's byte streams: header framing (a
// Content-Length header block, then the body, as in the Language Server
// Protocol base protocol) and line framing (one message per line), with
// detection from the first message. Used by the server loop only, one
// message at a time; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::mcp {

enum class FramingMode { Auto, Lsp, Line };

// Wire limits; clients rely on them.
inline constexpr size_t kMaxMessageBytes = 10485760;  // body, or line with its terminator
inline constexpr size_t kMaxHeaderLineBytes = 1024;   // terminator included
inline constexpr size_t kMaxHeaderLines = 100;        // headers plus skipped blank lines
inline constexpr size_t kReadBufferBytes = 8192;

// Where input bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `size` bytes; 0 means end of input.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
};

// Where output bytes go. write() may buffer; flush() hands everything on.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

// A file descriptor as source (EINTR retried). With wake descriptors, a
// read also waits on them: once one of them is readable the source reports
// the end of input (and woken() turns true), so another thread or a signal
// handler can stop a reader that waits for input.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, std::vector<int> wake_fds = {})
      : fd_(fd), wake_fds_(std::move(wake_fds)) {}
  Result<size_t> read(char* buffer, size_t size) override;
  bool woken() const { return woken_; }

 private:
  int fd_;
  std::vector<int> wake_fds_;
  bool woken_ = false;
};

// A file descriptor as sink; buffers until flush(). A write(2) that accepts
// no bytes or fails is an error.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override;
  Result<void> flush() override;

 private:
  int fd_;
  std::string pending_;
};

// Buffered reading of lines and exact byte counts over a ByteSource. The
// buffer is allocated once.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, size_t capacity = kReadBufferBytes);

  // Reads one line up to and including the first "\n" (or up to the end of
  // input). Gives the line's full length in bytes (0 at end of input); at most
  // `keep` bytes of it are stored in *line, so an overlong line costs no more
  // memory than the limit it breaks.
  Result<size_t> read_line(std::string* line, size_t keep);

  // Reads exactly `size` bytes into `out`; the end of input first is an error.
  Result<void> read_exact(char* out, size_t size);

  // Whether the source itself failed (an I/O error, not bad framing). Such a
  // failure repeats, so the loop must not keep reading.
  bool source_failed() const { return source_failed_; }

 private:
  Result<bool> fill();  // false at end of input

  ByteSource& source_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool source_failed_ = false;
};

// A message text, or nullopt at the end of input.
using ReadResult = Result<std::optional<std::string>>;

// Reads the next message in `mode`; in Auto mode the first non-blank line
// that is not rejected decides the mode, which is stored into `mode`.
ReadResult read_message(BufferedReader& reader, FramingMode& mode);

// Reads one header-framed message. `first_line` is a header line the caller
// has already read (without length check against the header-line limit).
ReadResult read_lsp_message(BufferedReader& reader, std::optional<std::string> first_line);

// nullopt: the line is no Content-Length header. Otherwise the value, or an
// error whose message is the integer parser's reason.
std::optional<Result<uint64_t>> parse_content_length(std::string_view line);

// Whether the line is a Content-Type or Content-Length header (any case).
bool is_header_line(std::string_view line);

// Writes one framed message and flushes: the body and "\n" in line mode, else
// "Content-Length: N\r\n\r\n" and the body.
Result<void> write_message(ByteSink& sink, std::string_view body, bool line_mode);

}  // namespace korvo::mcp
