// Implementation notes: lines are cut from an 8192-byte buffer with memchr;
// limits are checked on a line's full length, but only the bytes within the
// limit are kept, so hostile input cannot make the server allocate more than
// the limit. A body is allocated once at its declared length, after that
// length has passed the limit test.
#include "mcp/framing.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::mcp {
namespace {

// Removes every trailing LF and CR, not just one terminator, so "abc\r\r\n" gives "abc".
std::string_view strip_terminators(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Trims blanks around the name, so " Content-Length : 3" gives "Content-Length".
std::string header_name(std::string_view line, size_t colon) {
  return std::string(strings::trim(line.substr(0, colon)));
}

// Reads one line for line framing or auto detection: the end of input, an
// error, or the line's content (terminators removed; may be empty).
Result<std::optional<std::string>> read_limited_line(BufferedReader& reader) {
  std::string line;
  // Keeps at most kMaxMessageBytes bytes but returns the full length, so an overlong line is still
  // consumed whole and the next read starts after it.
  auto n = reader.read_line(&line, kMaxMessageBytes);
  if (!n) return fail(n.error());
  if (*n == 0) return std::optional<std::string>();
  // The length counts the terminator: 10485759 bytes plus "\n" is exactly the limit and passes.
  if (*n > kMaxMessageBytes)
    return fail("Line length " + std::to_string(*n) + " exceeds maximum allowed size of " +
                std::to_string(kMaxMessageBytes) + " bytes");
  if (!utf8::is_valid(line)) return fail("stream did not contain valid UTF-8");
  line.resize(strip_terminators(line).size());
  return std::optional<std::string>(std::move(line));
}

}  // namespace

Result<size_t> FdSource::read(char* buffer, size_t size) {
  if (woken_) return size_t{0};
  if (!wake_fds_.empty()) {
    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    for (int w : wake_fds_) fds.push_back({w, POLLIN, 0});
    for (;;) {
      // Waits with no timeout for an event on the input or any wake descriptor; EINTR restarts the
      // wait.
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    // Wake descriptors are checked before the input, so a stop wins even when data is waiting; any
    // event counts, hang-up included.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        woken_ = true;
        return size_t{0};
      }
    }
  }
  // Reached when the input has an event, or at once when there are no wake descriptors.
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail(std::string("read failed: ") + std::strerror(errno));
  }
}

Result<void> FdSink::write(std::string_view bytes) {
  pending_.append(bytes);
  return {};
}

Result<void> FdSink::flush() {
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      // Pending bytes are dropped on failure, so a later flush does not resend part of a frame.
      pending_.clear();
      return fail(std::string("write failed: ") + std::strerror(err));
    }
    // Treated as an error, since retrying a write that accepts nothing could loop forever.
    if (n == 0) {
      pending_.clear();
      return fail("failed to write whole buffer");
    }
    done += static_cast<size_t>(n);
  }
  pending_.clear();
  return {};
}

BufferedReader::BufferedReader(ByteSource& source, size_t capacity)
    : source_(source), buffer_(capacity, '\0') {}

Result<bool> BufferedReader::fill() {
  // Resetting first leaves the buffer empty when the read fails.
  begin_ = end_ = 0;
  auto n = source_.read(buffer_.data(), buffer_.size());
  if (!n) {
    source_failed_ = true;
    return fail(n.error());
  }
  end_ = *n;
  return *n > 0;
}

Result<size_t> BufferedReader::read_line(std::string* line, size_t keep) {
  line->clear();
  size_t total = 0;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return fail(more.error());
      // At end of input a last line without "\n" is returned with its length; only an exhausted
      // input gives 0.
      if (!*more) return total;
    }
    const char* start = buffer_.data() + begin_;
    size_t available = end_ - begin_;
    const void* nl = std::memchr(start, '\n', available);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : available;
    // Stores at most keep bytes in all while total counts every byte: with keep 1024, a 1025-byte
    // header line stores 1024 and returns 1025.
    if (line->size() < keep) line->append(start, std::min(take, keep - line->size()));
    total += take;
    begin_ += take;
    if (nl) return total;
  }
}

Result<void> BufferedReader::read_exact(char* out, size_t size) {
  while (size > 0) {
    if (begin_ == end_) {
      // Large remainders go straight to the destination.
      if (size >= buffer_.size()) {
        // With the 8192-byte buffer most of a large body comes this way without a copy; short
        // reads are fine, as the loop runs until size is 0.
        auto n = source_.read(out, size);
        if (!n) {
          source_failed_ = true;
          return fail(n.error());
        }
        if (*n == 0) return fail("unexpected end of file");
        out += *n;
        size -= *n;
        continue;
      }
      auto more = fill();
      if (!more) return fail(more.error());
      if (!*more) return fail("unexpected end of file");
    }
    size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    size -= take;
  }
  return {};
}

std::optional<Result<uint64_t>> parse_content_length(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!strings::iequals(header_name(line, colon), "Content-Length")) return std::nullopt;
  std::string_view value = strings::trim(line.substr(colon + 1));
  if (value.empty()) return Result<uint64_t>(fail("cannot parse integer from empty string"));
  std::string_view digits = value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Result<uint64_t>(fail("invalid digit found in string"));
  // After this only digits remain, so "-1" or "1 2" fails here and a from_chars failure can only
  // be overflow, as for 18446744073709551616.
  for (char c : digits)
    if (c < '0' || c > '9') return Result<uint64_t>(fail("invalid digit found in string"));
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return Result<uint64_t>(fail("number too large to fit in target type"));
  return Result<uint64_t>(static_cast<uint64_t>(n));
}

bool is_header_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string name = header_name(line, colon);
  return strings::iequals(name, "Content-Type") || strings::iequals(name, "Content-Length");
}

ReadResult read_lsp_message(BufferedReader& reader, std::optional<std::string> first_line) {
  std::optional<uint64_t> content_length;
  // header_seen separates blank lines before the headers, which are skipped, from the blank line
  // that ends them.
  bool header_seen = false;
  size_t count = 0;
  std::string raw;
  for (;;) {
    std::string_view content;
    if (first_line) {
      // A handed-in line is not measured against the header-line limit; read_message reads it
      // under the message limit.
      raw = std::move(*first_line);
      first_line.reset();
      content = strip_terminators(raw);
    } else {
      auto n = reader.read_line(&raw, kMaxHeaderLineBytes);
      if (!n) return fail(n.error());
      if (*n == 0) return std::optional<std::string>();
      if (*n > kMaxHeaderLineBytes)
        return fail("Header line length " + std::to_string(*n) +
                    " exceeds maximum allowed size of " + std::to_string(kMaxHeaderLineBytes) +
                    " bytes");
      if (!utf8::is_valid(raw)) return fail("stream did not contain valid UTF-8");
      content = strip_terminators(raw);
    }
    // Every line counts, leading blank lines and the ending blank line included: 98 blank lines,
    // one header and the ending blank line make 100 and pass.
    if (++count > kMaxHeaderLines)
      return fail("Too many header lines or skipped blank lines (limit " +
                  std::to_string(kMaxHeaderLines) + ")");
    if (!content.empty()) {
      header_seen = true;
      // Other lines, even ones without a colon, are ignored; a later Content-Length replaces an
      // earlier one.
      if (auto parsed = parse_content_length(content)) {
        if (!*parsed) return fail("Invalid Content-Length header: " + parsed->error().message());
        content_length = **parsed;
      }
      continue;
    }
    if (!header_seen) continue;  // blank line before the headers
    break;
  }
  if (!content_length) return fail("Missing Content-Length header in LSP message");
  // Over the limit the body is left unread, and its bytes are read as the next message's lines.
  if (*content_length > kMaxMessageBytes)
    return fail("Content-Length " + std::to_string(*content_length) +
                " exceeds maximum allowed size of " + std::to_string(kMaxMessageBytes) + " bytes");
  std::string body(static_cast<size_t>(*content_length), '\0');
  if (auto r = reader.read_exact(body.data(), body.size()); !r) return fail(r.error());
  // The body is consumed before this check, so the next read starts after it; the offset is that
  // of the first bad byte.
  if (auto bad = utf8::first_invalid(body))
    return fail("Invalid UTF-8 payload: invalid utf-8 sequence at byte " + std::to_string(*bad));
  return std::optional<std::string>(std::move(body));
}

ReadResult read_message(BufferedReader& reader, FramingMode& mode) {
  if (mode == FramingMode::Lsp) return read_lsp_message(reader, std::nullopt);
  for (;;) {
    auto line = read_limited_line(reader);
    if (!line) return fail(line.error());
    if (!*line) return std::optional<std::string>();
    if ((*line)->empty()) continue;  // blank lines are skipped without limit
    if (mode == FramingMode::Line) return line;
    // Auto: the first non-blank line decides.
    auto parsed = parse_content_length(**line);
    // An invalid Content-Length returns before mode is set, as do the read errors above, so the
    // next call detects again.
    if (parsed && !*parsed)
      return fail("Invalid Content-Length header: " + parsed->error().message());
    // A header line selects header framing and becomes the first header line, counted toward the
    // line limit.
    if (parsed || is_header_line(**line)) {
      mode = FramingMode::Lsp;
      return read_lsp_message(reader, std::move(**line));
    }
    // Any other non-blank line fixes line framing and is itself the first message.
    mode = FramingMode::Line;
    return line;
  }
}

Result<void> write_message(ByteSink& sink, std::string_view body, bool line_mode) {
  Result<void> r;
  if (line_mode) {
    r = sink.write(body);
    if (r) r = sink.write("\n");
  } else {
    // N counts bytes, not characters.
    r = sink.write("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    if (r) r = sink.write(body);
  }
  if (r) r = sink.flush();
  return r;
}

}  // namespace korvo::mcp
