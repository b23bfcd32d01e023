// The MCP client configurations: what `korvod --print-client-config CLIENT`
// prints and what README.md shows, each parsed the way that client reads it
// (JSON for Claude Code, Cursor and VS Code; TOML for Codex).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "korvod_run.h"

namespace korvo::e2e {
namespace {

using nlohmann::json;

// A strict reader for the part of TOML 1.0 a client configuration uses:
// comments, [dotted.table] headers, bare keys, basic strings and arrays of
// them. Anything else (a repeated key or table, an unterminated string, a bad
// escape, a stray character) throws, as a TOML parser would refuse it.
struct TomlValue {
  // Holds either a single string or an array of strings, the only two value kinds parse_value
  // produces.
  std::variant<std::string, std::vector<std::string>> v;
};
using TomlTable = std::map<std::string, TomlValue>;
using TomlDoc = std::map<std::string, TomlTable>;  // "" is the root table

// Reads s_ with a single cursor i_ that every helper advances; the helpers throw
// std::runtime_error at the first thing outside the subset.
class TomlReader {
 public:
  explicit TomlReader(std::string text) : s_(std::move(text)) {}

  // table is the name of the current header, and keys are stored under it. The root entry is
  // created up front, so a document without headers still has "" present.
  TomlDoc parse() {
    TomlDoc doc;
    std::string table;
    doc[table];
    while (true) {
      skip_blank_lines();
      if (at_end()) return doc;
      if (peek() == '[') {
        ++i_;
        std::string name = dotted_key();
        expect(']');
        end_of_line();
        // Checked before doc[table], which would otherwise insert the name and hide the repeat; an
        // empty header such as [c] still creates its table.
        if (doc.contains(name)) throw std::runtime_error("table defined twice: " + name);
        table = name;
        doc[table];
        continue;
      }
      std::string key = bare_key();
      skip_spaces();
      expect('=');
      skip_spaces();
      TomlValue value = parse_value();
      end_of_line();
      // emplace leaves an existing key alone and returns false, which is how a repeated key in the
      // same table is caught.
      if (!doc[table].emplace(key, std::move(value)).second)
        throw std::runtime_error("key defined twice: " + key);
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Returns '\0' at the end so callers can compare without bounds checks; '\0' matches none of the
  // characters they look for.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void expect(char c) {
    if (peek() != c)
      throw std::runtime_error(std::string("expected '") + c + "' at " + std::to_string(i_));
    ++i_;
  }
  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  // Accepts trailing spaces, a comment, then LF, CRLF or the end of text; anything else fails
  // expect('\n'), so k = "1" x is refused.
  void end_of_line() {
    skip_spaces();
    if (peek() == '#')
      while (!at_end() && peek() != '\n') ++i_;
    if (at_end()) return;
    if (peek() == '\r') ++i_;
    expect('\n');
  }
  // Consumes lines that are empty or hold only a comment, and leaves the cursor on the first
  // non-space character of the next content line.
  void skip_blank_lines() {
    while (!at_end()) {
      size_t start = i_;
      skip_spaces();
      if (peek() == '#' || peek() == '\n' || peek() == '\r') {
        end_of_line();
        continue;
      }
      i_ = start;
      skip_spaces();
      return;
    }
  }
  std::string bare_key() {
    std::string key;
    while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-')
      key += s_[i_++];
    if (key.empty()) throw std::runtime_error("expected a key at " + std::to_string(i_));
    return key;
  }
  // Joins the parts with dots into one name, so [a.b] is stored as table "a.b" rather than as
  // nested tables, and check_config looks up "mcp_servers.korvo" as one key.
  std::string dotted_key() {
    std::string name = bare_key();
    while (peek() == '.') {
      ++i_;
      name += "." + bare_key();
    }
    return name;
  }
  // A newline or the end of text before the closing quote is an unterminated string; raw control
  // characters other than tab are refused.
  std::string basic_string() {
    expect('"');
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n') throw std::runtime_error("unterminated string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        throw std::runtime_error("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = std::stoul(s_.substr(i_, 4), nullptr, 16);
          i_ += 4;
          if (code >= 0x80) throw std::runtime_error("only ASCII \\u escapes are read here");
          out += static_cast<char>(code);
          break;
        }
        default:
          throw std::runtime_error(std::string("bad escape \\") + e);
      }
    }
  }
  // Arrays must sit on one line, since only spaces and tabs are skipped between items; a comma
  // before the closing bracket is accepted, so ["1",] gives one item.
  TomlValue parse_value() {
    if (peek() == '"') return {basic_string()};
    if (peek() != '[')
      throw std::runtime_error("expected a string or an array at " + std::to_string(i_));
    ++i_;
    std::vector<std::string> items;
    while (true) {
      skip_spaces();
      if (peek() == ']') {
        ++i_;
        return {items};
      }
      items.push_back(basic_string());
      skip_spaces();
      if (peek() == ',')
        ++i_;
      else if (peek() != ']')
        throw std::runtime_error("expected ',' or ']'");
    }
  }

  std::string s_;
  size_t i_ = 0;
};

// The escaped quote and backslash in k decode to x"y\z, and the header [c] with no keys still
// appears in the document.
TEST(TomlReader, AcceptsTheSubsetAndRefusesMistakes) {
  auto doc = TomlReader("# c\n[a.b]\nk = \"x\\\"y\\\\z\" # c\nl = [\"1\", \"2\"]\n\n[c]\n").parse();
  EXPECT_EQ(std::get<std::string>(doc["a.b"]["k"].v), "x\"y\\z");
  EXPECT_EQ(std::get<std::vector<std::string>>(doc["a.b"]["l"].v),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(doc.contains("c"));
  for (const char* bad : {"[a]\nk = \"x\n", "[a]\nk = x\n", "[a]\n[a]\n", "k = \"1\"\nk = \"2\"\n",
                          "[a\n", "k = \"\\q\"\n", "k = \"1\" x\n", "k = [\"1\" \"2\"]\n"}) {
    EXPECT_THROW(TomlReader(bad).parse(), std::runtime_error) << bad;
  }
}

// Checks one configuration text the way `client` reads it; gives the
// command and arguments of the server named "korvo", or fails the test.
struct Server {
  std::string command;
  std::vector<std::string> args;
};

// For codex, a missing command returns an empty Server so the caller's path checks fail, and keys
// other than command, args and env are reported. For JSON clients the document must have exactly
// one top-level key; vscode must give type "stdio", and the others may leave type out, but if they
// give it, it must also be "stdio".
Server check_config(const std::string& client, const std::string& text) {
  Server s;
  if (client == "codex") {
    // ~/.codex/config.toml: [mcp_servers.NAME] with command and args.
    TomlDoc doc = TomlReader(text).parse();
    EXPECT_TRUE(doc.contains("mcp_servers.korvo"));
    // operator[] inserts an empty table when the server is missing, so the following checks fail
    // instead of the lookup.
    auto& table = doc["mcp_servers.korvo"];
    EXPECT_TRUE(table.contains("command"));
    if (!table.contains("command")) return s;
    s.command = std::get<std::string>(table["command"].v);
    if (table.contains("args")) s.args = std::get<std::vector<std::string>>(table["args"].v);
    for (const auto& [key, value] : table)
      EXPECT_TRUE(key == "command" || key == "args" || key == "env") << key;
    return s;
  }
  json doc =
      json::parse(text);  // throws on anything but strict JSON (no comments, no trailing commas)
  // VS Code's .vscode/mcp.json keeps servers under "servers" and needs their
  // "type"; Claude Code's .mcp.json and Cursor's mcp.json use "mcpServers".
  const char* top = client == "vscode" ? "servers" : "mcpServers";
  EXPECT_EQ(doc.size(), 1u) << text;
  EXPECT_TRUE(doc.contains(top)) << text;
  // value() gives a null when either level is absent, so a missing server fails the is_object
  // check rather than throwing.
  json server = doc.value(top, json::object()).value("korvo", json());
  EXPECT_TRUE(server.is_object()) << text;
  if (!server.is_object()) return s;
  if (client == "vscode") {
    EXPECT_EQ(server.value("type", ""), "stdio");
  }
  if (server.contains("type")) {
    EXPECT_EQ(server["type"], "stdio");
  }
  EXPECT_TRUE(server["command"].is_string());
  s.command = server.value("command", "");
  if (server.contains("args")) s.args = server["args"].get<std::vector<std::string>>();
  return s;
}

const std::vector<std::string> kClients = {"claude-code", "cursor", "vscode", "codex"};

// stderr must start with "# ", which leaves stdout to the configuration alone so that it parses;
// both paths are canonicalized before comparing, so a symlinked or relative KORVOD_PATH still
// matches.
TEST(ClientConfig, PrintedConfigurationRunsThisKorvod) {
  for (const std::string& client : kClients) {
    SCOPED_TRACE(client);
    RunResult r = run_korvod({"--print-client-config", client});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("# ")) << "where the text goes: " << r.err;
    Server s = check_config(client, r.out);
    EXPECT_EQ(std::filesystem::canonical(s.command), std::filesystem::canonical(KORVOD_PATH));
    EXPECT_TRUE(s.args.empty()) << "no token or URL in the client's file";
  }
}

// The blocks of README.md that follow a "<!-- client-config: NAME -->" line.
std::map<std::string, std::string> readme_configs() {
  std::ifstream in(std::string(KORVO_SOURCE_DIR) + "/README.md");
  std::map<std::string, std::string> blocks;
  std::string line, name, body;
  // A marker line moves to waiting for a fence, the first ``` line starts the body and the next
  // one ends it; lines between the marker and the fence are skipped. A repeated name keeps the
  // last block, and an unreadable README gives an empty map.
  enum { Outside, BeforeFence, InFence } state = Outside;
  while (std::getline(in, line)) {
    const std::string marker = "<!-- client-config: ";
    if (state == Outside && line.starts_with(marker)) {
      // For "<!-- client-config: codex -->" the name is "codex", the text between the marker and "
      // -->".
      name = line.substr(marker.size(), line.find(" -->") - marker.size());
      state = BeforeFence;
    } else if (state == BeforeFence && line.starts_with("```")) {
      state = InFence;
      body.clear();
    } else if (state == InFence && line.starts_with("```")) {
      blocks[name] = body;
      state = Outside;
    } else if (state == InFence) {
      body += line + "\n";
    }
  }
  return blocks;
}

TEST(ClientConfig, ReadmeShowsWhatKorvodPrints) {
  auto blocks = readme_configs();
  for (const std::string& client : kClients) {
    SCOPED_TRACE(client);
    ASSERT_TRUE(blocks.contains(client)) << "README.md has no block for " << client;
    Server s = check_config(client, blocks[client]);
    EXPECT_EQ(s.command, "/usr/bin/korvod") << "the package's path";
    // Byte for byte what korvod prints, with the path of the korvod it runs.
    RunResult r = run_korvod({"--print-client-config", client});
    std::string printed = r.out;
    std::string own = std::filesystem::canonical(KORVOD_PATH).string();
    // Replaces every occurrence of the canonical path of the korvod under test with the packaged
    // path before the byte-for-byte comparison.
    for (size_t at; (at = printed.find(own)) != std::string::npos;)
      printed.replace(at, own.size(), "/usr/bin/korvod");
    EXPECT_EQ(blocks[client], printed);
  }
}

}  // namespace
}  // namespace korvo::e2e
