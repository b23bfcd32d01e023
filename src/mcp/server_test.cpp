/*
 * Tests the MCP server end to end through its public run() loops and a few reply helpers. Most
 * tests feed whole inputs through in-memory streams with serve() and compare every written frame,
 * either byte for byte or after splitting lines with replies(). The raw_elements and raw_member
 * tests check the text scanners that keep batch elements and ids exactly as written. LiveServer
 * runs the loop on its own thread over a pipe, against a fake indexing service whose delays hold a
 * tool call open. With the call held open, the tests check that the reader keeps answering, that a
 * cancelled call sends no reply and that progress notifications reach only the call that asked for
 * them.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "mcp/test_streams.h"
#include "testing/env.h"
#include "testing/fake_service.h"
#include "testing/temp_dir.h"

namespace korvo::mcp {
namespace {

// The three flags map one to one onto the memory, taste and task switches; the defaults turn every
// switch on, so a test that turns one off passes false for that position only.
std::shared_ptr<const Config> test_config(bool memory = true, bool taste = true, bool task = true) {
  auto c = std::make_shared<Config>();
  c->base_url = "http://127.0.0.1:9";
  c->token = "t";
  c->enable_memory_tools = memory;
  c->enable_taste_tools = taste;
  c->enable_task_tools = task;
  return c;
}

// Runs the loop over `input` and gives everything written.
std::string serve(const std::string& input, FramingMode mode = FramingMode::Auto,
                  std::shared_ptr<const Config> config = test_config()) {
  // Each call builds a fresh server, so the agreed revision and the framing mode never carry over
  // from one input to the next.
  McpServer server(std::move(config), mode);
  StringSource source(input);
  StringSink sink;
  // The stream overload waits for the tool thread without a time limit, so the returned text also
  // holds the replies of any tools/call in the input.
  auto r = server.run(source, sink);
  EXPECT_TRUE(r) << r.error().message();
  // Bytes left in `pending` were written but never flushed; the check requires every frame to be
  // flushed before run() returns.
  EXPECT_TRUE(sink.pending.empty()) << "every reply is flushed";
  return sink.flushed;
}

// Replies of a line-framed exchange, one JSON value per line.
std::vector<nlohmann::json> replies(const std::string& output) {
  // Expects output where every frame ends in a newline; empty output gives an empty vector, and
  // each line must parse as one JSON value.
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    out.push_back(nlohmann::json::parse(output.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// Compares whole replies byte for byte, so member order and spacing matter. The envelope comes out
// as jsonrpc, id, then result or error, while the members inside a result are sorted, as the
// initialize case shows. The Content-Length values count body bytes: the ping body is 40 bytes and
// the reply 36, and a header-framed reply has no trailing newline. An empty expected output means
// the message gets no reply: notifications (a missing or null id), initialized, a failed read that
// the loop skips, and a body cut short by the end of input.
TEST(McpServer, ExactReplies) {
  // Pins PROMPT_ENHANCER for this test's scope, so the caller's environment cannot change which
  // tools exist.
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    // Auto unless a case forces a mode; only the forced header framing case sets Lsp.
    FramingMode mode = FramingMode::Auto;
  } cases[] = {
      {"ping",
       R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"
       "\n"},
      {"ping params are not read",
       R"({"jsonrpc":"2.0","id":"x","method":"ping","params":5})"
       "\n",
       R"({"jsonrpc":"2.0","id":"x","result":{}})"
       "\n"},
      {"null id is a notification",
       R"({"jsonrpc":"2.0","id":null,"method":"ping"})"
       "\n",
       ""},
      {"notification of any method",
       R"({"jsonrpc":"2.0","method":"whatever"})"
       "\n",
       ""},
      {"tools/call notification is not answered",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_context"}})"
       "\n",
       ""},
      {"initialized with id",
       R"({"jsonrpc":"2.0","id":1,"method":"initialized"})"
       "\n",
       ""},
      {"unknown method",
       R"({"jsonrpc":"2.0","id":"a","method":"foo"})"
       "\n",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: foo"}})"
       "\n"},
      {"methods are case-sensitive",
       R"({"jsonrpc":"2.0","id":1,"method":"PING"})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: PING"}})"
       "\n"},
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"korvod","version":"0.1.12"}}})"
       "\n"},
      {"header framing is answered in header framing",
       "Content-Length: 40\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"forced header framing",
       "Content-Length: 40\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"result":{}})",
       FramingMode::Lsp},
      {"read error, then the next message",
       "Content-Length: abc\n"
       R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"
       "\n"},
      {"truncated body ends quietly", "Content-Length: 99\r\n\r\n{\"jsonrpc\"", ""},
      {"empty header-framed message is ignored",
       "Content-Length: 0\r\n\r\nContent-Length: 40\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n"
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"missing params",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})"
       "\n"},
      {"null params",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})"
       "\n"},
      {"unknown tool keeps the name as sent",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search-context"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: search-context"}})"
       "\n"},
      {"unicode passes through unescaped",
       R"({"jsonrpc":"2.0","id":"ü€","method":"ping"})"
       "\n",
       R"({"jsonrpc":"2.0","id":"ü€","result":{}})"
       "\n"},
  };
  // SCOPED_TRACE puts the case name on any failure, since every case runs in the same loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.input, c.mode), c.output);
  }
}

// Checks only a message prefix, because the text after "Parse error: " or "Invalid ...: " comes
// from the JSON decoder. Anything that fails as a whole request (not JSON, an array under the
// default 2024-11-05 revision, or a missing or wrong-typed method or jsonrpc) is a -32700 with a
// null id. Problems inside tools/call params or arguments keep the request's id and are -32602.
TEST(McpServer, ErrorReplies) {
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string message_prefix;
    nlohmann::json id;
  } cases[] = {
      {"not JSON", "hello\n", -32700, "Parse error: ", nullptr},
      {"batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
       "\n",
       -32700, "Parse error: ", nullptr},
      {"missing method",
       R"({"jsonrpc":"2.0","id":1})"
       "\n",
       -32700, "Parse error: missing field `method`", nullptr},
      {"missing jsonrpc",
       R"({"id":1,"method":"ping"})"
       "\n",
       -32700, "Parse error: missing field `jsonrpc`", nullptr},
      {"method not text",
       R"({"jsonrpc":"2.0","id":1,"method":5})"
       "\n",
       -32700, "Parse error: ", nullptr},
      {"params without name",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})"
       "\n",
       -32602, "Invalid params: missing field `name`", 1},
      {"params not an object",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})"
       "\n",
       -32602, "Invalid params: ", 1},
      {"wrong argument type",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_context","arguments":{"query":5}}})"
       "\n",
       -32602, "Invalid arguments: ", 1},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_context","arguments":"q"}})"
       "\n",
       -32602, "Invalid arguments: ", 1},
      {"duplicate field",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"a","q":"b"}}})"
       "\n",
       -32602, "Invalid arguments: duplicate field", 1},
      {"negative limit",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_list","arguments":{"limit":-1}}})"
       "\n",
       -32602, "Invalid arguments: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replies(serve(c.input));
    // Exactly one reply per bad message, and it holds an error and no result.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["id"], c.id);
    EXPECT_EQ(out[0]["error"]["code"], c.code);
    std::string message = out[0]["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    EXPECT_FALSE(out[0].contains("result"));
  }
}

// Missing, null and empty arguments all decode as empty, and unknown argument members are
// accepted, so each call reaches the tool. The tool then reports the missing query itself.
TEST(McpServer, ToolCallsReachTheTool) {
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  // A tool with missing arguments answers with its own "Error: ..." text, as
  // a normal result; aliases reach the same tool.
  for (const char* call : {
           R"({"name":"search_context","arguments":{}})",
           R"({"name":"search_context"})",
           R"({"name":"search_context","arguments":null})",
           R"({"name":"codebase-retrieval","arguments":{"unknown":1}})",
       }) {
    SCOPED_TRACE(call);
    auto out = replies(serve(
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + call + "}\n"));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].contains("result")) << out[0].dump();
    const auto& content = out[0]["result"]["content"];
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    // The tool's own error is a normal result whose text starts with "Error: "; the JSON-RPC error
    // member stays unused.
    EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with("Error: "));
    EXPECT_EQ(out[0]["result"]["isError"], true) << "clients read the flag, not the text";
    // Two members exactly: content and isError, nothing else.
    EXPECT_EQ(out[0]["result"].size(), 2u);
  }
}

// The memory, taste and task tools follow the config flags, while enhance_prompt follows the
// PROMPT_ENHANCER value. "0" turns it off and "yes" turns it on.
TEST(McpServer, Switches) {
  struct Case {
    const char* name;
    const char* prompt_enhancer;
    bool memory, taste, task;
    const char* tool;
    bool disabled;
  } cases[] = {
      {"memory off", nullptr, false, true, true, "recall", true},
      {"memory off, alias", nullptr, false, true, true, "batch-learn", true},
      {"memory on", nullptr, true, true, true, "recall", false},
      {"taste off", nullptr, true, false, true, "taste-profile", true},
      {"task off", nullptr, true, true, false, "ask_project", true},
      {"enhancer off", "0", true, true, true, "enhance_prompt", true},
      {"enhancer on", "yes", true, true, true, "enhance_prompt", false},
      {"search_context has no switch", "off", false, false, false, "search_context", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set inside the loop, so each case gets its own value and the previous one is restored when
    // the iteration ends.
    ScopedEnv pe("PROMPT_ENHANCER", c.prompt_enhancer);
    std::string input =
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
        c.tool + "\"}}\n";
    auto out = replies(serve(input, FramingMode::Auto, test_config(c.memory, c.taste, c.task)));
    ASSERT_EQ(out.size(), 1u);
    if (c.disabled) {
      // The disabled message names the tool in its canonical form, so an alias such as
      // "batch-learn" is reported as "batch_learn"; replacing '-' with '_' rebuilds that name for
      // the comparison.
      std::string canonical = c.tool;
      std::replace(canonical.begin(), canonical.end(), '-', '_');
      EXPECT_EQ(out[0]["error"]["code"], -32602);
      EXPECT_EQ(out[0]["error"]["message"], "Tool '" + canonical + "' is disabled");
    } else {
      EXPECT_TRUE(out[0].contains("result")) << out[0].dump();
    }
  }
}

// Memory is off and the enhancer value is "disabled", so the list drops the memory tools and
// enhance_prompt. The remaining tools keep a fixed order, and the comparison checks that order
// too.
TEST(McpServer, ToolsListFollowsTheSwitches) {
  ScopedEnv pe("PROMPT_ENHANCER", "disabled");
  auto out = replies(serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                           "\n",
                           FramingMode::Auto, test_config(false, true, true)));
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> names;
  for (const auto& t : out[0]["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search_context", "taste_context", "taste_profile",
                                             "task_group", "task", "plan", "ask_project"}));
}

// Before any input, the mode is still Auto. Leading blank lines decide nothing and get no reply.
// The first JSON line fixes Line framing for the rest of the session.
TEST(McpServer, ModeIsDecidedOnceAndShared) {
  McpServer server(test_config(), FramingMode::Auto);
  EXPECT_EQ(server.transport_mode(), FramingMode::Auto);
  StringSource source(
      "\n\n"
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
      "\nContent-Length: 2\n\n{}\n");
  StringSink sink;
  ASSERT_TRUE(server.run(source, sink));
  // After run(), transport_mode() reports the mode the reader decided, through the shared state
  // that the reply writer also reads.
  EXPECT_EQ(server.transport_mode(), FramingMode::Line);
  // The later header-looking lines are line messages: two parse errors.
  auto out = replies(sink.flushed);
  // Three replies: the ping, then "Content-Length: 2" and "{}", each read as a line message that
  // fails to parse; the blank line between them gets nothing.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["error"]["code"], -32700);
  EXPECT_EQ(out[2]["error"]["code"], -32700);
}

// A failed flush is one of the two ways run() returns an error; the sink's own error text comes
// back in the result.
TEST(McpServer, WriteFailureEndsTheLoop) {
  McpServer server(test_config(), FramingMode::Auto);
  StringSource source(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n");
  StringSink sink;
  sink.fail_flush = true;
  auto r = server.run(source, sink);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("broken pipe"), std::string::npos);
}

TEST(McpServer, UnreadableInputEndsTheLoop) {
  struct FailingSource final : ByteSource {
    Result<size_t> read(char*, size_t) override { return fail("read failed: Input/output error"); }
  } source;
  McpServer server(test_config(), FramingMode::Auto);
  StringSink sink;
  auto r = server.run(source, sink);
  ASSERT_FALSE(r);
  // The reader adds the "standard input: " prefix even when the source is not the process's real
  // input.
  EXPECT_EQ(r.error().message(), "standard input: read failed: Input/output error");
}

// A byte that is not valid UTF-8 (0xFF here) is replaced by U+FFFD, whose bytes are EF BF BD, so
// serialising still succeeds. Text without the error prefix gets no isError member.
TEST(JsonRpcResponse, InvalidUtf8TextIsReplaced) {
  auto reply = McpServer::text_tool_response(1, std::string("a\xff"
                                                            "b"));
  auto text = reply.serialize();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"a\xef\xbf\xbd"
            "b\",\"type\":\"text\"}]}}");
}

// isError is added only when the text starts with exactly "Error: ". "Errors in..." lacks the
// colon and space, and an empty text has no prefix at all. The flag is left out rather than set to
// false, and the text itself is never changed.
TEST(McpServer, ToolResultsFlagErrors) {
  struct Case {
    const char* text;
    bool error;
  } cases[] = {
      {"Error: Project path does not exist: /x", true},
      {"No relevant code context found for your query.", false},
      {"Saved memory m1 (queued)", false},
      {"Errors in the code are found in ...", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = McpServer::text_tool_response(1, c.text);
    ASSERT_TRUE(reply.result);
    EXPECT_EQ((*reply.result)["content"][0]["text"], c.text) << "the text stays as it is";
    EXPECT_EQ(reply.result->contains("isError"), c.error);
    if (c.error) {
      EXPECT_EQ((*reply.result)["isError"], true);
    }
  }
}

// What each protocol revision changes: the version agreed, what a tool entry
// carries, and whether arguments that do not decode are a protocol error or
// the tool's error.
TEST(McpServer, ProtocolRevisions) {
  // Each case sends initialize, then tools/list, then a call whose query is a number, all to one
  // server. The later replies therefore show what the agreed revision changes. An unknown version,
  // a non-text version or missing params all fall back to 2024-11-05.
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  struct Case {
    const char* name;
    std::string params;  // of initialize
    const char* agreed;
    bool annotations, title, argument_errors_in_result;
  } cases[] = {
      {"oldest", R"({"protocolVersion":"2024-11-05"})", "2024-11-05", false, false, false},
      {"2025-03-26", R"({"protocolVersion":"2025-03-26"})", "2025-03-26", true, false, false},
      {"2025-06-18", R"({"protocolVersion":"2025-06-18"})", "2025-06-18", true, true, false},
      {"2025-11-25", R"({"protocolVersion":"2025-11-25","capabilities":{}})", "2025-11-25", true,
       true, true},
      {"older than any", R"({"protocolVersion":"2024-10-07"})", "2024-11-05", false, false, false},
      {"unknown", R"({"protocolVersion":"2099-01-01"})", "2024-11-05", false, false, false},
      {"not a text", R"({"protocolVersion":20251125})", "2024-11-05", false, false, false},
      {"no params", "null", "2024-11-05", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + c.params + "}\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_context","arguments":{"query":5}}})"
        "\n";
    auto out = replies(serve(input));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["result"]["protocolVersion"], c.agreed);
    // tools[0] is search_context, the first tool in the list order.
    const auto& search = out[1]["result"]["tools"][0];
    EXPECT_EQ(search.contains("annotations"), c.annotations) << search.dump();
    EXPECT_EQ(search.contains("title"), c.title);
    // Under the oldest revision a tool entry carries only name, description and inputSchema.
    if (!c.annotations && !c.title)
      EXPECT_EQ(search.size(), 3u) << "name, description, inputSchema only";
    if (c.title) {
      EXPECT_EQ(search["title"], "Search Context");
    }
    // From 2025-11-25, arguments that fail to decode come back as a tool result with isError set.
    // Earlier revisions answer them with a -32602 protocol error.
    if (c.argument_errors_in_result) {
      EXPECT_EQ(out[2]["result"]["isError"], true);
      std::string text = out[2]["result"]["content"][0]["text"];
      EXPECT_TRUE(text.starts_with("Error: Invalid arguments: ")) << text;
    } else {
      EXPECT_EQ(out[2]["error"]["code"], -32602);
      EXPECT_TRUE(out[2]["error"]["message"].get<std::string>().starts_with("Invalid arguments: "));
    }
  }
}

// The annotations say what a call does: the tools that only look things up
// are read-only; the ones that index write the project's .korvod; every one
// reaches the backend.
// A JSON-RPC batch is one message in 2025-03-26 only. Its replies come back
// as one array once its tool call has answered too; notifications in it get
// nothing, and initialize cannot ride in it. The other revisions refuse an
// array as one malformed message, as before.
TEST(McpServer, BatchesIn2025_03_26Only) {
  // The batch holds a ping, a notification, a tools/call, an initialize and the bare value 5.
  // After it come an empty array and an array holding only a notification, then a ping with id 9.
  // The ping shows that the loop goes on in every revision.
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},)"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search_context","arguments":{}}},)"
      R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{}}, 5 ])";
  for (const char* revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    // Only 2025-03-26 reads an array as a batch; every other revision gives each of the three
    // arrays one parse error with no array reply.
    const bool batches = std::string_view(revision) == "2025-03-26";
    std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
        std::string(revision) + "\"}}\n" + batch + "\n" + "[]\n" +
        R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"
        "\n" +
        R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
        "\n";
    auto out = replies(serve(input));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0]["result"]["protocolVersion"], revision);
    std::vector<nlohmann::json> arrays, parse_errors, invalid;
    bool pong = false;
    for (size_t i = 1; i < out.size(); ++i) {
      const auto& r = out[i];
      if (r.is_array())
        arrays.push_back(r);
      else if (r["id"] == 9)
        pong = true;
      else if (r["error"]["code"] == kParseError)
        parse_errors.push_back(r);
      else if (r["error"]["code"] == kInvalidRequest)
        invalid.push_back(r);
      else
        ADD_FAILURE() << r.dump();
    }
    EXPECT_TRUE(pong);
    if (!batches) {
      EXPECT_TRUE(arrays.empty());
      EXPECT_EQ(parse_errors.size(), 3u) << "each array is one malformed message";
      continue;
    }
    // The only array reply is the first batch. The notification-only array is answered with
    // nothing.
    ASSERT_EQ(arrays.size(), 1u) << "a batch of notifications gets no reply";
    // An empty batch is answered with one invalid-request error with a null id, as a single object
    // rather than an array.
    ASSERT_EQ(invalid.size(), 1u) << "the empty batch";
    EXPECT_TRUE(invalid[0]["id"].is_null());
    EXPECT_TRUE(parse_errors.empty());
    std::map<std::string, nlohmann::json> by_id;
    // Ids are keyed by their dumped text, so the string id "a" becomes "\"a\"" and the element 5,
    // which has no id, becomes "null".
    for (const auto& r : arrays[0]) by_id[r["id"].dump()] = r;
    // Four replies for five elements: ping, tool call, the refused initialize and the element that
    // is not a request; the notification adds none.
    ASSERT_EQ(arrays[0].size(), 4u) << arrays[0].dump();
    EXPECT_EQ(by_id["\"a\""]["result"], nlohmann::json::object());
    // The tool call's result sits inside the same array, so the batch reply waits until the tool
    // thread has answered.
    EXPECT_EQ(by_id["7"]["result"]["content"][0]["text"], "Error: query is required");
    EXPECT_EQ(by_id["8"]["error"]["code"], kInvalidRequest);
    EXPECT_EQ(by_id["null"]["error"]["code"], kParseError) << "the element that is no request";
  }
}

// 2025-06-18 is the first revision whose entries carry both annotations and a title. With every
// config switch on and PROMPT_ENHANCER pinned to nullptr, the list holds all 15 tools,
// enhance_prompt among them.
TEST(McpServer, AnnotationsTellWhatACallDoes) {
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  auto out = replies(serve(input));
  ASSERT_EQ(out.size(), 2u);
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& t : out[1]["result"]["tools"]) by_name[t["name"]] = t["annotations"];
  ASSERT_EQ(by_name.size(), 15u);
  struct Case {
    const char* tool;
    bool read_only;
    bool destructive;  // when not read-only
  } cases[] = {
      {"search_context", false, false},
      {"enhance_prompt", false, false},
      {"memory", false, false},
      {"recall", true, false},
      {"memory_forget", false, true},
      {"memory_list", true, false},
      {"memory_profile", true, false},
      {"memory_event", false, false},
      {"batch_learn", false, false},
      {"taste_context", true, false},
      {"taste_profile", true, false},
      {"task_group", false, true},
      {"task", false, true},
      {"plan", false, false},
      {"ask_project", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto& a = by_name[c.tool];
    EXPECT_EQ(a["readOnlyHint"], c.read_only);
    EXPECT_EQ(a["openWorldHint"], true);
    // Each annotations object carries its own non-empty title.
    EXPECT_FALSE(a.value("title", "").empty());
    // destructiveHint is checked only for tools that are not read-only.
    if (!c.read_only) {
      EXPECT_EQ(a["destructiveHint"], c.destructive);
    }
  }
}

// Ids are given back as written: numbers past 64 bits, fractions and
// exponents are not rounded through a double.
TEST(McpServer, NumericIdsAreEchoedAsWritten) {
  // Each id takes three paths: a ping answered on the reader, a tools/call answered from the tool
  // thread with id as its first member, and an unknown method with spaces around the colon. Every
  // reply must start with the id's exact text, so "1.0", "1e2" and "-0" are not normalised and
  // 30-digit numbers are not rounded.
  ScopedEnv pe("PROMPT_ENHANCER", nullptr);
  for (const char* id : {"18446744073709551617", "-9223372036854775809",
                         "123456789012345678901234567890", "1.0", "1e2", "0.1", "-0", "7"}) {
    SCOPED_TRACE(id);
    std::string ping = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
    EXPECT_EQ(serve(ping + "\n"), std::string(R"({"jsonrpc":"2.0","id":)") + id +
                                      R"(,"result":{}})"
                                      "\n");
    // Through the tool thread, and through a protocol error.
    std::string call =
        std::string(R"({"id":)") + id +
        R"(,"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_context"}})";
    std::string out = serve(call + "\n");
    EXPECT_TRUE(out.starts_with(std::string(R"({"jsonrpc":"2.0","id":)") + id + ",")) << out;
    std::string bad = std::string(R"({"jsonrpc":"2.0", "id" : )") + id + R"( ,"method":"nope"})";
    out = serve(bad + "\n");
    EXPECT_TRUE(out.starts_with(std::string(R"({"jsonrpc":"2.0","id":)") + id + ",")) << out;
  }
}

// raw_elements gives each element's text as written, without the whitespace around it, and skips
// brackets and commas inside strings and nested values. A trailing or leading comma, text after
// the closing bracket, an unbalanced element, a non-array and a cut-off array all give nullopt.
// Only "[]" with optional spaces gives an empty list.
TEST(RawElements, SplitsATopLevelArrayAsWritten) {
  using Parts = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<Parts> parts;
  } cases[] = {
      {"[]", Parts{}},
      {" [ ] ", Parts{}},
      {R"([{"id":1}, 5 ,"x"])", Parts{R"({"id":1})", "5", R"("x")"}},
      {R"([{"a":"],["},[1,[2]]])", Parts{R"({"a":"],["})", "[1,[2]]"}},
      {R"([1,])", std::nullopt},
      {R"([,1])", std::nullopt},
      {R"([1] x)", std::nullopt},
      {R"([{"a":1])", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {"[", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = raw_elements(c.text);
    std::optional<Parts> as_text;
    // Converts the returned views to strings so the result can be compared with the expected
    // parts.
    if (got) as_text = Parts(got->begin(), got->end());
    EXPECT_EQ(as_text, c.parts);
  }
}

TEST(RawMember, FindsTheTopLevelMemberAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"id":1})", "1"},
      {R"( { "a" : {"id":2}, "b":[{"id":9}], "id" : 3 } )", "3"},
      {R"({"\u0069d":4})", "4"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"x":"}\"id\":5","id":6})", "6"},
      {R"({"x":"}\"id\":5"})", std::nullopt},
      {R"({"id":"a\"b"})", R"("a\"b")"},
      {R"({"id":[1,{"y":"]"}]})", R"([1,{"y":"]"}])"},
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = raw_member(c.text, "id");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.id);
  }
}

// A live exchange: the server runs on its own thread, requests go in
// through a pipe, and every frame it writes is collected as it comes.
class LiveServer {
 public:
  // Line framing is forced, so the first message needs no detection.
  explicit LiveServer(std::shared_ptr<const Config> config)
      : server_(std::move(config), FramingMode::Line) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
    source_ = std::make_unique<FdSource>(fds_[0]);
    // run() takes the stream overload, so this thread returns only after the tool thread has
    // finished; result_ is set once that happens.
    thread_ = std::thread([this] { result_ = server_.run(*source_, sink_); });
  }
  ~LiveServer() {
    // Closing the write end gives the reader end of input, which ends run(); without it, join()
    // would wait forever.
    close_input();
    thread_.join();
    ::close(fds_[0]);
  }

  void send(const nlohmann::json& message) {
    std::string line = message.dump() + "\n";
    // ASSERT_EQ is allowed here because send() returns void; a short write fails the test at once.
    ASSERT_EQ(::write(fds_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Waits until the server's thread has returned.
  bool wait_done(std::chrono::milliseconds timeout) {
    // The predicate is checked on entry and again after each flush that notifies, up to `timeout`.
    return sink_.wait([&] { return result_.has_value(); }, timeout);
  }

  // The first frame (from the start) that `match` accepts, waiting up to `timeout`.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout) {
    // Scans every frame from the start on each wake, so a frame that arrived before the call is
    // still found; a 0ms timeout checks just once.
    std::optional<nlohmann::json> found;
    sink_.wait(
        [&] {
          for (const auto& f : sink_.frames)
            if (match(f)) {
              found = f;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  std::optional<nlohmann::json> reply(int id, std::chrono::milliseconds timeout) {
    // Frames without an id, such as progress notifications, never match.
    return wait_for([id](const nlohmann::json& f) { return f.contains("id") && f["id"] == id; },
                    timeout);
  }
  std::vector<nlohmann::json> frames() {
    // Copies under the sink's mutex, because the server can still be flushing frames.
    std::lock_guard lock(sink_.mu);
    return sink_.frames;
  }

 private:
  // The server's reader and its tool thread both write here, so every member is used under `mu`.
  // write() only buffers; flush() moves each complete line into `frames` and wakes the waiters.
  struct Sink final : ByteSink {
    Result<void> write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      pending += bytes;
      return {};
    }
    Result<void> flush() override {
      {
        std::lock_guard lock(mu);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          // A line that is not JSON would make parse() throw; the server only writes whole JSON
          // frames.
          frames.push_back(nlohmann::json::parse(pending.substr(0, nl)));
          pending.erase(0, nl + 1);
        }
      }
      cv.notify_all();
      return {};
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, timeout, done);
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    std::vector<nlohmann::json> frames;
  };

  McpServer server_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<FdSource> source_;
  Sink sink_;
  std::optional<Result<void>> result_;
  std::thread thread_;
};

// The call indexes `root` with query "q"; the progress token goes in params._meta only when one is
// given.
nlohmann::json search_call(int id, const std::string& root,
                           std::optional<nlohmann::json> token = {}) {
  nlohmann::json params = {{"name", "search_context"},
                           {"arguments", {{"project_root_path", root}, {"query", "q"}}}};
  if (token) params["_meta"] = {{"progressToken", *token}};
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
}

struct SlowProject {
  SlowProject() {
    std::filesystem::create_directories(root / ".korvod");
    std::ofstream(root / "a.cpp") << "int a;\n";
  }
  // dir is declared before root because root is bound to dir.path(), and members are initialised
  // in declaration order.
  TempDir dir{"live"};
  const std::filesystem::path& root = dir.path();
};

std::shared_ptr<const Config> config_for(const std::string& url) {
  // Copies the all-switches-on config and adds .cpp to the text extensions, so a.cpp is sent to
  // the service.
  auto c = std::make_shared<Config>(*test_config());
  c->base_url = url;
  c->text_extensions.insert(".cpp");
  return c;
}

using namespace std::chrono_literals;

// The reader never waits on a tool: a ping is answered while an upload
// hangs, a cancelled call gets no reply, and the next call runs.
TEST(McpServer, AnswersWhileAToolRunsAndDropsCancelledCalls) {
  // Uploads of a.cpp are held for 3 seconds, so call 1 is still running when the ping arrives; a
  // pong within 1 second shows the reader did not wait.
  fake::IndexingService service;
  service.delay_batches_with("a.cpp", 3000ms);
  SlowProject project;
  LiveServer live(config_for(service.url()));

  live.send(search_call(1, project.root.string()));
  live.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  auto pong = live.reply(2, 1000ms);
  ASSERT_TRUE(pong) << "ping waited behind the tool";
  EXPECT_EQ((*pong)["result"], nlohmann::json::object());
  // A 0ms wait checks the frames once, so this asserts that no reply for id 1 has arrived yet.
  EXPECT_FALSE(live.reply(1, 0ms)) << "the search cannot be done yet";

  // Cancelling id 1 sets the running call's token. An unknown id such as 99 matches nothing, and
  // no reply for it is checked.
  live.send(
      {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  // A cancel of an unknown id changes nothing.
  live.send(
      {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 99}}}});
  live.send({{"jsonrpc", "2.0"},
             {"id", 3},
             {"method", "tools/call"},
             {"params", {{"name", "search_context"}, {"arguments", nlohmann::json::object()}}}});
  // The long timeout covers the cancelled call winding down first, since the single tool thread
  // runs calls one at a time in arrival order.
  auto next = live.reply(3, 10000ms);
  ASSERT_TRUE(next) << "the call after the cancelled one never ran";
  EXPECT_EQ((*next)["result"]["content"][0]["text"], "Error: query is required");
  // Input is closed before the last check, so every frame the server will ever write has been
  // collected.
  live.close_input();
  ASSERT_TRUE(live.wait_done(10000ms));
  for (const auto& f : live.frames())
    EXPECT_NE(f.value("id", nlohmann::json()), 1) << "reply to a cancelled call";
}

// Progress goes only to a call that asked for it, with its token and a
// progress that grows.
TEST(McpServer, ProgressOnlyWithAToken) {
  // Calls 2 and 3 each wait about 2.5 seconds on the delayed upload, and they run one after the
  // other on the tool thread. Only call 2 sends a progressToken.
  fake::IndexingService service;
  service.delay_batches_with("a.cpp", 2500ms);
  SlowProject with_token, without;
  LiveServer live(config_for(service.url()));
  live.send({{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params", {{"protocolVersion", "2025-06-18"}}}});
  live.send(search_call(2, with_token.root.string(), "tok-2"));
  live.send(search_call(3, without.root.string()));
  ASSERT_TRUE(live.reply(2, 20000ms));
  ASSERT_TRUE(live.reply(3, 20000ms));

  std::vector<double> progress;
  bool after_reply = false;
  for (const auto& f : live.frames()) {
    // Marks the point where call 2's reply appears; any progress frame after it would break the
    // rule that progress comes before the reply.
    if (f.value("id", nlohmann::json()) == 2) after_reply = true;
    if (f.value("method", "") != "notifications/progress") continue;
    // Every progress frame must carry "tok-2", which also shows that call 3, sent without a token,
    // got none.
    EXPECT_EQ(f["params"]["progressToken"], "tok-2") << f.dump();
    EXPECT_FALSE(after_reply) << "progress after the reply";
    progress.push_back(f["params"]["progress"].get<double>());
    if (f["params"].contains("total")) {
      EXPECT_LE(progress.back(), f["params"]["total"].get<double>());
    }
  }
  ASSERT_FALSE(progress.empty()) << "a 2.5 s call sent no progress";
  // Progress values must rise strictly from one notification to the next.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
}

}  // namespace
}  // namespace korvo::mcp
