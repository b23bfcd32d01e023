// The MCP client configurations that start korvod, printed by
// `korvod --print-client-config CLIENT` for a user to paste. Each is in the
// format and at the place that client reads (see client_config_hint).
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvo::main {

// The configuration text for `client` (one of client_config_names()) that
// runs `korvod_path` with no arguments; nullopt for an unknown client.
// The server is named "korvo".
std::optional<std::string> client_config(std::string_view client, const std::string& korvod_path);

// Where that client reads the text from, for a comment line before it.
std::optional<std::string> client_config_hint(std::string_view client);

// The absolute path of the running program (/proc/self/exe), else `argv0`.
std::string own_path(const char* argv0);

}  // namespace korvo::main
