#include "mcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "mcp/test_streams.h"

namespace korvo::mcp {
namespace {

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
  McpServer server(std::move(config), mode);
  StringSource source(input);
  StringSink sink;
  auto r = server.run(source, sink);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(sink.pending.empty()) << "every reply is flushed";
  return sink.flushed;
}

// Replies of a line-framed exchange, one JSON value per line.
std::vector<nlohmann::json> replies(const std::string& output) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    out.push_back(nlohmann::json::parse(output.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(McpServer, ExactReplies) {
  EnvVar pe("PROMPT_ENHANCER", nullptr);
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    FramingMode mode = FramingMode::Auto;
  } cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
      {"ping params are not read", R"({"jsonrpc":"2.0","id":"x","method":"ping","params":5})" "\n",
       R"({"jsonrpc":"2.0","id":"x","result":{}})" "\n"},
      {"null id is a notification", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", ""},
      {"notification of any method", R"({"jsonrpc":"2.0","method":"whatever"})" "\n", ""},
      {"tools/call notification is not answered",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_context"}})" "\n", ""},
      {"initialized with id", R"({"jsonrpc":"2.0","id":1,"method":"initialized"})" "\n", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":"a","method":"foo"})" "\n",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"Method not found: foo"}})" "\n"},
      {"methods are case-sensitive", R"({"jsonrpc":"2.0","id":1,"method":"PING"})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: PING"}})" "\n"},
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"korvod","version":"0.1.12"}}})" "\n"},
      {"header framing is answered in header framing",
       "Content-Length: 40\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"forced header framing", "Content-Length: 40\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"result":{}})", FramingMode::Lsp},
      {"read error, then the next message", "Content-Length: abc\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"truncated body ends quietly", "Content-Length: 99\r\n\r\n{\"jsonrpc\"", ""},
      {"empty header-framed message is ignored",
       "Content-Length: 0\r\n\r\nContent-Length: 40\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       "Content-Length: 36\r\n\r\n" R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"missing params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})" "\n"},
      {"null params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})" "\n"},
      {"unknown tool keeps the name as sent",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search-context"}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: search-context"}})" "\n"},
      {"unicode passes through unescaped", R"({"jsonrpc":"2.0","id":"ü€","method":"ping"})" "\n",
       R"({"jsonrpc":"2.0","id":"ü€","result":{}})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(c.input, c.mode), c.output);
  }
}

TEST(McpServer, ErrorReplies) {
  EnvVar pe("PROMPT_ENHANCER", nullptr);
  struct Case {
    const char* name;
    std::string input;
    int code;
    std::string message_prefix;
    nlohmann::json id;
  } cases[] = {
      {"not JSON", "hello\n", -32700, "Parse error: ", nullptr},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n", -32700, "Parse error: ", nullptr},
      {"missing method", R"({"jsonrpc":"2.0","id":1})" "\n", -32700, "Parse error: missing field `method`", nullptr},
      {"missing jsonrpc", R"({"id":1,"method":"ping"})" "\n", -32700, "Parse error: missing field `jsonrpc`", nullptr},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":5})" "\n", -32700, "Parse error: ", nullptr},
      {"params without name", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})" "\n", -32602,
       "Invalid params: missing field `name`", 1},
      {"params not an object", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[1]})" "\n", -32602,
       "Invalid params: ", 1},
      {"wrong argument type",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_context","arguments":{"query":5}}})" "\n",
       -32602, "Invalid arguments: ", 1},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_context","arguments":"q"}})" "\n",
       -32602, "Invalid arguments: ", 1},
      {"duplicate field",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"query":"a","q":"b"}}})" "\n",
       -32602, "Invalid arguments: duplicate field", 1},
      {"negative limit",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memory_list","arguments":{"limit":-1}}})" "\n",
       -32602, "Invalid arguments: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replies(serve(c.input));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["id"], c.id);
    EXPECT_EQ(out[0]["error"]["code"], c.code);
    std::string message = out[0]["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    EXPECT_FALSE(out[0].contains("result"));
  }
}

TEST(McpServer, ToolCallsReachTheTool) {
  EnvVar pe("PROMPT_ENHANCER", nullptr);
  // A tool with missing arguments answers with its own "Error: ..." text, as
  // a normal result; aliases reach the same tool.
  for (const char* call : {
           R"({"name":"search_context","arguments":{}})",
           R"({"name":"search_context"})",
           R"({"name":"search_context","arguments":null})",
           R"({"name":"codebase-retrieval","arguments":{"unknown":1}})",
       }) {
    SCOPED_TRACE(call);
    auto out = replies(serve(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                             call + "}\n"));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].contains("result")) << out[0].dump();
    const auto& content = out[0]["result"]["content"];
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["type"], "text");
    EXPECT_TRUE(content[0]["text"].get<std::string>().starts_with("Error: "));
    EXPECT_EQ(out[0]["result"].size(), 1u) << "no error flag in the result";
  }
}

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
    EnvVar pe("PROMPT_ENHANCER", c.prompt_enhancer);
    std::string input = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                        c.tool + "\"}}\n";
    auto out = replies(serve(input, FramingMode::Auto, test_config(c.memory, c.taste, c.task)));
    ASSERT_EQ(out.size(), 1u);
    if (c.disabled) {
      std::string canonical = c.tool;
      std::replace(canonical.begin(), canonical.end(), '-', '_');
      EXPECT_EQ(out[0]["error"]["code"], -32602);
      EXPECT_EQ(out[0]["error"]["message"], "Tool '" + canonical + "' is disabled");
    } else {
      EXPECT_TRUE(out[0].contains("result")) << out[0].dump();
    }
  }
}

TEST(McpServer, ToolsListFollowsTheSwitches) {
  EnvVar pe("PROMPT_ENHANCER", "disabled");
  auto out = replies(serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n",
                           FramingMode::Auto, test_config(false, true, true)));
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> names;
  for (const auto& t : out[0]["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search_context", "taste_context", "taste_profile",
                                             "task_group", "task", "plan", "ask_project"}));
}

TEST(McpServer, ModeIsDecidedOnceAndShared) {
  McpServer server(test_config(), FramingMode::Auto);
  EXPECT_EQ(server.transport_mode(), FramingMode::Auto);
  StringSource source("\n\n" R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\nContent-Length: 2\n\n{}\n");
  StringSink sink;
  ASSERT_TRUE(server.run(source, sink));
  EXPECT_EQ(server.transport_mode(), FramingMode::Line);
  // The later header-looking lines are line messages: two parse errors.
  auto out = replies(sink.flushed);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["error"]["code"], -32700);
  EXPECT_EQ(out[2]["error"]["code"], -32700);
}

TEST(McpServer, WriteFailureEndsTheLoop) {
  McpServer server(test_config(), FramingMode::Auto);
  StringSource source(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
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
  EXPECT_EQ(r.error().message(), "standard input: read failed: Input/output error");
}

TEST(JsonRpcResponse, InvalidUtf8TextIsReplaced) {
  auto reply = McpServer::text_tool_response(1, std::string("a\xff" "b"));
  auto text = reply.serialize();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"a\xef\xbf\xbd" "b\",\"type\":\"text\"}]}}");
}

}  // namespace
}  // namespace korvo::mcp
