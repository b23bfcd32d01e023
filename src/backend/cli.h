// Command line of korvo-backend: parsing into Options and resolving the
// token and data directory from the environment. Called once from main.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvo::backend {

inline constexpr int kDefaultPort = 8765;

struct Options {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> database;  // --database URL
  bool enable_test_faults = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. Accepts "--opt value" and "--opt=value".
Result<Options> parse_args(const std::vector<std::string>& args);

// "HOST:PORT" ("[::1]:PORT" for IPv6); port 0..65535.
Result<std::pair<std::string, int>> parse_listen(const std::string& text);

// The token and where it came from. `created` is set when this start made
// the user's token file.
struct ResolvedToken {
  std::string token;
  std::filesystem::path file;  // empty when the token came from the environment
  bool created = false;
};

// The token: the first line of --token-file (trimmed) when given; else
// KORVO_BACKEND_TOKEN when set (blank is an error); else the user's token
// file (local_token_path()), created with a random token when missing.
// Fails when a file cannot be read or created, is readable by others (the
// user's file only), or holds no token or one shorter than kMinTokenLength.
Result<ResolvedToken> resolve_token(const Options& options);

// Whether --listen's host is a wildcard address that binds every interface.
bool binds_every_interface(const std::string& host);

// --data-dir, else $XDG_DATA_HOME/korvo-backend, else ~/.local/share/korvo-backend.
Result<std::filesystem::path> resolve_data_dir(const Options& options);

// The PostgreSQL URL to keep everything in: --database, else
// KORVO_BACKEND_DATABASE; "" for the embedded SQLite store. A URL given on
// the command line must not hold a password (it would show in the process
// list): that goes in KORVO_BACKEND_DATABASE, PGPASSWORD or ~/.pgpass.
Result<std::string> resolve_database(const Options& options);

extern const char* const kUsage;

}  // namespace korvo::backend
