// Where a local korvo-backend keeps the token it made for its user, and how
// both programs read and create that file. korvo-backend creates it on its
// first start without a configured token; korvod reads it when it is given
// no base URL and no token. Plain functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

// The address the installed korvo-backend listens on by default.
inline constexpr std::string_view kLocalBackendUrl = "http://127.0.0.1:8765";

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config; fails
// when neither is available.
Result<std::filesystem::path> user_config_dir();

// user_config_dir()/korvo-backend/token.
Result<std::filesystem::path> local_token_path();

// The first line of a token file, blanks trimmed. Fails naming the path when
// the file cannot be read or holds no token.
Result<std::string> read_token_file(const std::filesystem::path& path);

// Reads a token file that only its owner may read: fails naming the path when
// the group or others have any access to it (the token must not leak through
// a loose mode) or when it is not a regular file.
Result<std::string> read_private_token_file(const std::filesystem::path& path);

// Creates `path` holding a new random token (64 hex digits, 256 bits) with
// mode 0600, its directory with mode 0700 when missing. Another process that
// creates the same file at once wins: its token is read and returned. Fails
// naming the path on any file-system error.
Result<std::string> create_token_file(const std::filesystem::path& path);

}  // namespace korvo
