/*
 * Checks the framing layer with byte-level cases. read_all feeds a whole input through
 * read_message and renders each outcome, so a table of inputs, starting modes and expected
 * outcomes covers mode detection, limits, error recovery and the mode left behind. Each table case
 * is repeated for three chunk values given to StringSource. Further tests cover the largest
 * accepted messages, Content-Length parsing, header recognition, both output framings, a write to
 * a closed pipe, and reading through a real pipe with FdSource.
 */
#include "mcp/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "mcp/test_streams.h"

namespace korvo::mcp {
namespace {

// Reads messages until the end of input and renders each outcome as
// "msg:<text>", "err:<message>" or "eof".
std::vector<std::string> read_all(const std::string& input, FramingMode& mode, size_t chunk) {
  StringSource source(input, chunk);
  BufferedReader reader(source);
  std::vector<std::string> out;
  // Errors are recorded and reading goes on, since read_message leaves the stream at the next
  // message; the 1000-call cap turns a reader that never reaches the end into a "runaway" entry
  // that fails the comparison instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    ReadResult r = read_message(reader, mode);
    if (!r) {
      out.push_back("err:" + r.error().message());
      continue;
    }
    if (!*r) {
      out.push_back("eof");
      return out;
    }
    out.push_back("msg:" + **r);
  }
  out.push_back("runaway");
  return out;
}

// Frames a body as header framing does, with its byte count: lsp("{}") is "Content-Length:
// 2\r\n\r\n{}".
std::string lsp(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Exactly 40 bytes, matching the "Content-Length: 40" case below.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

struct ReadCase {
  const char* name;
  std::string input;
  FramingMode mode;
  std::vector<std::string> expect;
  FramingMode final_mode;
};

std::vector<ReadCase> read_cases() {
  // A JSON body with multi-byte UTF-8 characters, so its Content-Length, taken from size(), counts
  // bytes rather than characters.
  const std::string utf8_body = "{\"t\":\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\"}";
  // Limit arithmetic in the table: "X-Pad: " is 7 bytes, so 7 + 1015 + CRLF is 1024 and accepted,
  // while 1016 gives 1025 and fails; the overlong line is still consumed, so the message after it
  // is read. 98 blank lines, the header and its ending blank line make 100 lines, within the
  // limit.
  return {
      {"auto picks line framing",
       kPing + "\n",
       FramingMode::Auto,
       {"msg:" + kPing, "eof"},
       FramingMode::Line},
      {"auto picks header framing",
       "Content-Length: 40\r\n\r\n" + kPing,
       FramingMode::Auto,
       {"msg:" + kPing, "eof"},
       FramingMode::Lsp},
      {"auto: lower-case content-type first",
       "content-type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       FramingMode::Auto,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      {"auto: bad Content-Length leaves the mode undecided",
       "Content-Length: abc\n" + kPing + "\n",
       FramingMode::Auto,
       {"err:Invalid Content-Length header: invalid digit found in string", "msg:" + kPing, "eof"},
       FramingMode::Line},
      {"auto decides once",
       kPing + "\nContent-Length: 2\n",
       FramingMode::Auto,
       {"msg:" + kPing, "msg:Content-Length: 2", "eof"},
       FramingMode::Line},
      {"auto skips blank lines",
       "\n\r\n\n" + kPing,
       FramingMode::Auto,
       {"msg:" + kPing, "eof"},
       FramingMode::Line},
      {"multi-byte body counted in bytes",
       lsp(utf8_body),
       FramingMode::Lsp,
       {"msg:" + utf8_body, "eof"},
       FramingMode::Lsp},
      {"three blank lines before headers",
       "\r\n\r\n\r\n" + lsp("{}"),
       FramingMode::Lsp,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      {"100 lines are accepted",
       repeat("\r\n", 98) + lsp("{}"),
       FramingMode::Lsp,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      // The 101st line is the blank line that ends the headers; the body then
      // reads as a header without a colon, and the input ends.
      {"101 lines are too many",
       repeat("\r\n", 99) + lsp("{}"),
       FramingMode::Lsp,
       {"err:Too many header lines or skipped blank lines (limit 100)", "eof"},
       FramingMode::Lsp},
      {"header line of 1024 bytes",
       "X-Pad: " + std::string(1015, 'a') + "\r\n" + lsp("{}"),
       FramingMode::Lsp,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      {"header line of 1025 bytes",
       "X-Pad: " + std::string(1016, 'a') + "\r\n" + lsp("{}"),
       FramingMode::Lsp,
       {"err:Header line length 1025 exceeds maximum allowed size of 1024 bytes", "msg:{}", "eof"},
       FramingMode::Lsp},
      {"Content-Length above the limit; body not consumed",
       "Content-Length: 10485761\r\n\r\n" + lsp("{}"),
       FramingMode::Lsp,
       {"err:Content-Length 10485761 exceeds maximum allowed size of 10485760 bytes", "msg:{}",
        "eof"},
       FramingMode::Lsp},
      {"missing Content-Length",
       "Content-Type: application/json\r\n\r\n",
       FramingMode::Lsp,
       {"err:Missing Content-Length header in LSP message", "eof"},
       FramingMode::Lsp},
      {"later Content-Length wins",
       "Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}",
       FramingMode::Lsp,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      {"Content-Length 0 gives the empty message",
       "Content-Length: 0\r\n\r\n",
       FramingMode::Lsp,
       {"msg:", "eof"},
       FramingMode::Lsp},
      {"plus sign and blanks",
       "content-length :  +2 \r\n\r\n{}",
       FramingMode::Lsp,
       {"msg:{}", "eof"},
       FramingMode::Lsp},
      {"negative Content-Length",
       "Content-Length: -2\r\n\r\n{}",
       FramingMode::Lsp,
       {"err:Invalid Content-Length header: invalid digit found in string", "eof"},
       FramingMode::Lsp},
      {"forced line framing reads header lines as messages",
       "Content-Length: 2\n\n{}",
       FramingMode::Line,
       {"msg:Content-Length: 2", "msg:{}", "eof"},
       FramingMode::Line},
      {"CR CR LF terminator",
       "abc\r\r\n",
       FramingMode::Line,
       {"msg:abc", "eof"},
       FramingMode::Line},
      {"LF and CRLF alike",
       "a\nb\r\n",
       FramingMode::Line,
       {"msg:a", "msg:b", "eof"},
       FramingMode::Line},
      {"leading blanks stay", "  x \n", FramingMode::Line, {"msg:  x ", "eof"}, FramingMode::Line},
      {"end of input inside the headers",
       "Content-Length: 5\r\nContent-Type: x\r\n",
       FramingMode::Lsp,
       {"eof"},
       FramingMode::Lsp},
      {"end of input inside the body",
       "Content-Length: 10\r\n\r\nabc",
       FramingMode::Lsp,
       {"err:unexpected end of file", "eof"},
       FramingMode::Lsp},
      {"last line without line feed",
       "a\nb",
       FramingMode::Line,
       {"msg:a", "msg:b", "eof"},
       FramingMode::Line},
      {"line break after a body is a skipped blank line",
       lsp("{}") + "\r\n" + lsp("[]"),
       FramingMode::Lsp,
       {"msg:{}", "msg:[]", "eof"},
       FramingMode::Lsp},
      {"invalid UTF-8 line",
       "\xff\xfe\n" + kPing + "\n",
       FramingMode::Line,
       {"err:stream did not contain valid UTF-8", "msg:" + kPing, "eof"},
       FramingMode::Line},
      {"invalid UTF-8 first line keeps auto",
       "\xc3\x28\n" + kPing + "\n",
       FramingMode::Auto,
       {"err:stream did not contain valid UTF-8", "msg:" + kPing, "eof"},
       FramingMode::Line},
      {"invalid UTF-8 payload",
       "Content-Length: 3\r\n\r\nab\xff" + lsp("{}"),
       FramingMode::Lsp,
       {"err:Invalid UTF-8 payload: invalid utf-8 sequence at byte 2", "msg:{}", "eof"},
       FramingMode::Lsp},
      {"surrogate in payload",
       "Content-Length: 3\r\n\r\n\xed\xa0\x80",
       FramingMode::Lsp,
       {"err:Invalid UTF-8 payload: invalid utf-8 sequence at byte 0", "eof"},
       FramingMode::Lsp},
      {"empty input", "", FramingMode::Auto, {"eof"}, FramingMode::Auto},
  };
}

TEST(ReadMessage, ByteStreams) {
  for (const ReadCase& c : read_cases()) {
    // Each case is repeated for each chunk value with a fresh mode copied from the case, since
    // read_message updates mode in place.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      FramingMode mode = c.mode;
      EXPECT_EQ(read_all(c.input, mode, chunk), c.expect);
      // final_mode checks what Auto detection left; an input with no non-blank line, like the
      // empty one, keeps Auto.
      EXPECT_EQ(mode, c.final_mode);
    }
  }
}

TEST(ReadMessage, LargestMessages) {
  // A body of exactly kMaxMessageBytes bytes; outcomes are checked by size, 4 for the "msg:"
  // prefix plus the text.
  const std::string body(kMaxMessageBytes, 'x');
  {
    SCOPED_TRACE("body of exactly the limit");
    FramingMode mode = FramingMode::Lsp;
    // A second message follows to show that reading the largest body leaves the stream at the next
    // frame.
    auto out = read_all(lsp(body) + lsp("{}"), mode, SIZE_MAX);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 4 + body.size());
    EXPECT_EQ(out[1], "msg:{}");
  }
  {
    SCOPED_TRACE("line of exactly the limit, terminator included");
    FramingMode mode = FramingMode::Line;
    // 10485759 bytes plus the line feed is exactly 10485760, the line limit, which counts the
    // terminator.
    auto out = read_all(body.substr(1) + "\n" + kPing + "\n", mode, SIZE_MAX);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 4 + body.size() - 1);
    EXPECT_EQ(out[1], "msg:" + kPing);
  }
  {
    SCOPED_TRACE("line one byte over the limit; the next line is still read");
    FramingMode mode = FramingMode::Auto;
    // The full body plus "\n" is 10485761 bytes; the error comes before Auto decides, so the next
    // line picks line framing.
    auto out = read_all(body + "\n" + kPing + "\n", mode, SIZE_MAX);
    EXPECT_EQ(out, (std::vector<std::string>{
                       "err:Line length 10485761 exceeds maximum allowed size of 10485760 bytes",
                       "msg:" + kPing, "eof"}));
    EXPECT_EQ(mode, FramingMode::Line);
  }
}

TEST(ParseContentLength, Values) {
  struct Case {
    const char* line;
    const char* expect;  // "none", a number, or "err:<reason>"
  } cases[] = {
      {"Content-Length: 40", "40"},
      {"  CONTENT-LENGTH  :\t7 ", "7"},
      {"Content-Length: +5", "5"},
      {"Content-Length: 10485761", "10485761"},
      {"Content-Length: 18446744073709551615", "18446744073709551615"},
      {"Content-Length: 18446744073709551616", "err:number too large to fit in target type"},
      {"Content-Length:", "err:cannot parse integer from empty string"},
      {"Content-Length: +", "err:invalid digit found in string"},
      {"Content-Length: -1", "err:invalid digit found in string"},
      {"Content-Length: 1 2", "err:invalid digit found in string"},
      {"Content-Length: 0x10", "err:invalid digit found in string"},
      {"Content-Type: 5", "none"},
      {"Content-Length 5", "none"},
      {"{\"a\":1}", "none"},
      {"X-Content-Length: 5", "none"},
  };
  // The cases include 18446744073709551615, the largest uint64_t, which parses, and one more,
  // which overflows; '-' and "0x" fail as invalid digits before any number is parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_content_length(c.line);
    // Renders the three outcomes of parse_content_length as text: nullopt, a value, or an error
    // reason.
    std::string got = !r ? "none" : *r ? std::to_string(**r) : "err:" + r->error().message();
    EXPECT_EQ(got, c.expect);
  }
}

TEST(IsHeaderLine, Names) {
  struct Case {
    const char* line;
    bool header;
  } cases[] = {
      {"Content-Type: application/json", true},
      {"content-type:x", true},
      {" Content-Length : 3", true},
      {"Content-Length: abc", true},
      {"X-Other: 1", false},
      {"Content-Type", false},
      {"{\"jsonrpc\":\"2.0\"}", false},
  };
  // Only the name decides: "Content-Length: abc" counts as a header though its value would fail to
  // parse, and a name without a colon does not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_header_line(c.line), c.header);
  }
}

TEST(WriteMessage, Frames) {
  const std::string body = "{\"t\":\"\xc3\xbc\"}";  // 10 bytes, 9 characters
  StringSink line, header;
  ASSERT_TRUE(write_message(line, body, true));
  ASSERT_TRUE(write_message(header, body, false));
  EXPECT_EQ(line.flushed, body + "\n");
  // Line framing adds only a line feed; header framing puts CRLF CRLF after the length.
  EXPECT_EQ(header.flushed, "Content-Length: 10\r\n\r\n" + body);
  EXPECT_TRUE(line.pending.empty());
}

TEST(WriteMessage, ClosedPipeIsAnError) {
  // SIGPIPE is ignored so that writing to a pipe whose read end is closed fails with an error
  // instead of ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end before the write makes flush()'s write(2) fail.
  close(fds[0]);
  FdSink sink(fds[1]);
  auto r = write_message(sink, "{}", true);
  close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("write failed"), std::string::npos);
}

TEST(FdSource, ReadsThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "Content-Length: 2\r\n\r\n{}";
  // The whole input is written and the write end closed before reading, so the source sees the
  // data and then end of input.
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  // No wake descriptors: reads go straight to read(2) without poll.
  FdSource source(fds[0]);
  BufferedReader reader(source);
  FramingMode mode = FramingMode::Auto;
  auto first = read_message(reader, mode);
  auto second = read_message(reader, mode);
  close(fds[0]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "{}");
  // The second call finds the end of input, a success holding nullopt.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace korvo::mcp
