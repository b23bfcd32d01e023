// korvod's MCP server over real pipes: hostile byte streams get the right
// replies, the next valid message is still answered, and nothing but frames
// reaches standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvod_run.h"

namespace korvo::e2e {
namespace {

const std::vector<std::string> kServer = {"--base-url", "http://127.0.0.1:9", "--token", "t"};

// Builds a one-line ping request for the given id. pong gives the exact reply text expected for
// it, so a text comparison against pong also checks the order of the members.
std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}
// Wraps a body in header framing using its byte count; for example, ping(1) is 40 bytes, so
// lsp(ping(1)) begins "Content-Length: 40\r\n\r\n".
std::string lsp(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Splits header-framed output into bodies; the output must be nothing but
// "Content-Length: N\r\n\r\n" frames.
std::vector<std::string> header_frames(const std::string& out) {
  std::vector<std::string> bodies;
  size_t pos = 0;
  while (pos < out.size()) {
    const std::string prefix = "Content-Length: ";
    // A mismatch is recorded as a test failure that gives the byte offset, so the test goes on and
    // reports every bad frame position.
    EXPECT_EQ(out.compare(pos, prefix.size(), prefix), 0) << "garbage at byte " << pos;
    size_t end = out.find("\r\n\r\n", pos);
    // Stops on garbage or on a header with no blank line after it; otherwise pos would never
    // advance.
    if (out.compare(pos, prefix.size(), prefix) != 0 || end == std::string::npos) break;
    // The digits lie between the 16-byte prefix and the blank line. For "Content-Length:
    // 2\r\n\r\n{}", end is 17, the body starts at 21 and pos moves to 23.
    size_t n = std::stoul(out.substr(pos + prefix.size(), end - pos - prefix.size()));
    // If n runs past the end of out, substr returns the shorter rest and pos passes out.size(),
    // which ends the loop.
    bodies.push_back(out.substr(end + 4, n));
    pos = end + 4 + n;
  }
  return bodies;
}

// Splits line-framed output; every line must be a JSON-RPC reply.
std::vector<nlohmann::json> line_replies(const std::string& out) {
  std::vector<nlohmann::json> replies;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // Every reply must end in a newline. A trailing fragment fails the test and is dropped.
    EXPECT_NE(nl, std::string::npos) << "unterminated output";
    if (nl == std::string::npos) break;
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing, so
    // the check below can print the offending line.
    auto j = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out.substr(start, nl - start);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    replies.push_back(j);
    start = nl + 1;
  }
  return replies;
}

TEST(KorvodStdio, BadLinesThenAValidMessage) {
  // Seven lines in order: not JSON, a batch array, invalid UTF-8, a line one byte over the limit,
  // no method, an unknown tool, and finally a valid ping.
  std::string input = "not json\n" + std::string(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])") +
                      "\n" +
                      "{\"jsonrpc\":\"2.0\",\"id\":\xff,\"method\":\"ping\"}\n" +  // invalid UTF-8
                      std::string(10485761, 'x') + "\n" +                          // oversized line
                      R"({"jsonrpc":"2.0","id":2})" + "\n" +                       // no method
                      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})" +
                      "\n" + ping(4) + "\n";
  RunResult r = run_korvod(kServer, input);
  // Malformed input does not end the process; it exits 0 when input ends.
  EXPECT_EQ(r.status, 0);
  auto replies = line_replies(r.out);
  // Five replies are expected: the invalid UTF-8 line and the oversized line are only logged, so
  // the three parse errors belong to "not json", the batch array and the message without a method.
  ASSERT_EQ(replies.size(), 5u) << r.out.substr(0, 2000);
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(replies[i]["error"]["code"], -32700);
    EXPECT_TRUE(replies[i]["id"].is_null());
    EXPECT_TRUE(replies[i]["error"]["message"].get<std::string>().starts_with("Parse error: "));
  }
  EXPECT_EQ(replies[3]["error"]["message"], "Unknown tool: nope");
  EXPECT_EQ(replies[4], nlohmann::json::parse(pong(4)));
  // Equality of parsed JSON ignores member order, so the raw text is checked too: jsonrpc, id,
  // result.
  EXPECT_TRUE(r.out.ends_with(pong(4) + "\n")) << "envelope member order";
  // Read errors are logged (errors are on by default), never answered.
  EXPECT_NE(r.err.find("Failed to read message: stream did not contain valid UTF-8"),
            std::string::npos)
      << r.err;
  // 10485761 x's plus the newline make 10485762 bytes, two more than the 10485760-byte limit.
  EXPECT_NE(r.err.find("Failed to read message: Line length 10485762 exceeds maximum allowed size "
                       "of 10485760 bytes"),
            std::string::npos);
}

TEST(KorvodStdio, BadHeaderFramesThenAValidMessage) {
  std::string input = lsp(ping(1)) +                                      // decides header framing
                      "X-Long: " + std::string(2000, 'a') + "\r\n\r\n" +  // oversized header line
                      "Content-Type: application/json\r\n\r\n" +          // no Content-Length
                      "Content-Length: 3\r\n\r\n{\xc3(" +                 // invalid UTF-8 payload
                      "Content-Length: 5\r\n\r\nhello" +                  // not JSON
                      "Content-Length: 99999999\r\n\r\n" +                // above the limit
                      lsp(ping(2)) + "\r\n" +                             // stray line break
                      lsp(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})") +
                      "Content-Length: 50\r\n\r\n{\"jsonrpc\"";  // truncated at the end
  RunResult r = run_korvod(kServer, input);
  EXPECT_EQ(r.status, 0);
  auto frames = header_frames(r.out);
  // Four frames are expected: pong(1), a parse error for "hello", pong(2) despite the stray line
  // break, and the initialize result. The other bad frames are only logged, and the truncated tail
  // gets no reply.
  ASSERT_EQ(frames.size(), 4u) << r.out;
  EXPECT_EQ(frames[0], pong(1));
  // frames[1] is parsed rather than compared as text because only its code and null id are pinned.
  auto parse_error = nlohmann::json::parse(frames[1]);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_TRUE(parse_error["id"].is_null());
  EXPECT_EQ(frames[2], pong(2));
  EXPECT_EQ(
      frames[3],
      R"({"jsonrpc":"2.0","id":3,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"korvod","version":"0.1.12"}}})");
  // "X-Long: " is 8 bytes, plus 2000 a's and "\r\n", which gives the 2010 in the first message.
  for (const char* logged :
       {"Header line length 2010 exceeds maximum allowed size of 1024 bytes",
        "Missing Content-Length header in LSP message", "Invalid UTF-8 payload: ",
        "Content-Length 99999999 exceeds maximum allowed size of 10485760 bytes"})
    EXPECT_NE(r.err.find(logged), std::string::npos) << logged << "\n" << r.err;
}

TEST(KorvodStdio, LogsGoToStandardErrorOnly) {
  {
    // The filter enables info for the korvod target only. Standard output must still hold nothing
    // but the reply line.
    RunResult r =
        run_korvod(kServer, ping(1) + "\n", {{"SPDLOG_LEVEL", "korvod=info"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, pong(1) + "\n");
    EXPECT_NE(r.err.find("Starting Korvo MCP server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MCP server started, waiting for requests..."), std::string::npos);
    EXPECT_EQ(r.err.find("Received: "), std::string::npos) << "DEBUG is filtered out";
  }
  {
    // Debug for korvod::mcp logs each message received and sent, but leaves the korvod target at
    // its default, so the start-up line is absent.
    RunResult r = run_korvod(kServer, ping(1) + "\n", {{"SPDLOG_LEVEL", "korvod::mcp=debug"}});
    EXPECT_EQ(r.out, pong(1) + "\n");
    EXPECT_NE(r.err.find("Received: " + ping(1)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Sending: " + pong(1)), std::string::npos);
    EXPECT_EQ(r.err.find("Starting Korvo MCP server"), std::string::npos)
        << "target korvod is not covered";
  }
  {
    RunResult r = run_korvod(kServer, ping(1) + "\n");
    EXPECT_EQ(r.status, 0);
    // With no SPDLOG_LEVEL set, only errors are logged, and this run has none.
    EXPECT_EQ(r.err, "") << "a clean run is silent by default";
  }
}

TEST(KorvodStdio, SwitchesComeFromTheEnvironment) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"x"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"enhance_prompt"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
      "\n";
  // Both switches are read from the environment. The two tools answer with a disabled error, and
  // tools/list reports 7 tools.
  RunResult r =
      run_korvod(kServer, input, {{"KORVO_ENABLE_MEMORY_TOOLS", "off"}, {"PROMPT_ENHANCER", "0"}});
  auto replies = line_replies(r.out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["error"]["message"], "Tool 'recall' is disabled");
  EXPECT_EQ(replies[1]["error"]["message"], "Tool 'enhance_prompt' is disabled");
  EXPECT_EQ(replies[2]["result"]["tools"].size(), 7u);
}

TEST(KorvodStdio, UnwritableOutputEndsWithStatus1) {
  // Standard output is /dev/full, where every write fails with ENOSPC, so sending the reply fails.
  RunResult r = run_korvod(kServer, ping(1) + "\n", {}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  // The failure appears once, behind "Server error: ", with no second line beginning "Error: ".
  EXPECT_NE(r.err.find("Server error: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\nError: "), std::string::npos) << "no separate Error: line";
  EXPECT_FALSE(r.err.starts_with("Error: "));
}

TEST(KorvodStdio, RepliesKeepTheRequestOrder) {
  std::string input;
  // 2000 pings in one stream; each reply's id must match its position.
  for (int i = 0; i < 2000; ++i) input += ping(i) + "\n";
  RunResult r = run_korvod(kServer, input);
  EXPECT_EQ(r.status, 0);
  auto replies = line_replies(r.out);
  ASSERT_EQ(replies.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(replies[i]["id"], i);
}

}  // namespace
}  // namespace korvo::e2e
