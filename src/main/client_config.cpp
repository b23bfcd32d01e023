/*
 * Builds the text that tells an MCP client how to launch korvod, and names where that client reads
 * it. client_config picks the format from the client string: nlohmann ordered_json for three
 * clients, so keys print in insertion order, and a hand-built TOML table for codex whose path goes
 * through toml_string. own_path supplies the program path those texts embed. An unknown client
 * gets nullopt from both lookups.
 */
#include "main/client_config.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace korvo::main {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped
// (TOML 1.0, "Basic strings").
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes at or above 0x80 above the control range, so UTF-8
  // sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<std::string> client_config(std::string_view client, const std::string& korvod_path) {
  using nlohmann::ordered_json;
  ordered_json server = {{"command", korvod_path}, {"args", ordered_json::array()}};
  if (client == "claude-code") {
    ordered_json s = {{"type", "stdio"}};
    // "type" is inserted first and update then appends command and args, so ordered_json prints
    // type before them.
    s.update(server);
    // Each JSON text is indented by two spaces and ends with a line feed.
    return ordered_json{{"mcpServers", {{"korvo", s}}}}.dump(2) + "\n";
  }
  if (client == "cursor") return ordered_json{{"mcpServers", {{"korvo", server}}}}.dump(2) + "\n";
  if (client == "vscode") {
    ordered_json s = {{"type", "stdio"}};
    s.update(server);
    return ordered_json{{"servers", {{"korvo", s}}}}.dump(2) + "\n";
  }
  if (client == "codex") {
    return "[mcp_servers.korvo]\ncommand = " + toml_string(korvod_path) + "\nargs = []\n";
  }
  return std::nullopt;
}

std::optional<std::string> client_config_hint(std::string_view client) {
  if (client == "claude-code")
    return "Claude Code: .mcp.json in the project (or: claude mcp add korvo -- KORVOD)";
  if (client == "cursor") return "Cursor: ~/.cursor/mcp.json, or .cursor/mcp.json in the project";
  if (client == "vscode") return "VS Code: .vscode/mcp.json in the workspace";
  if (client == "codex") return "Codex: ~/.codex/config.toml";
  return std::nullopt;
}

std::string own_path(const char* argv0) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back when /proc is unavailable or the link is not absolute; with a null argv0 the bare
  // name "korvod" is used.
  if (!ec && path.is_absolute()) return path.string();
  return argv0 ? std::string(argv0) : std::string("korvod");
}

}  // namespace korvo::main
