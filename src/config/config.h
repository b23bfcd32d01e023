// The settings record every component reads. Built once per process by the
// start-up code and then shared read-only (std::shared_ptr<const Config>),
// safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace korvo {

// Options handed to Config::create besides the base URL and token.
struct ConfigOptions {
  std::optional<uint64_t> max_lines_per_blob;
  std::optional<uint64_t> upload_timeout;  // seconds
  std::optional<uint64_t> upload_concurrency;
  std::optional<uint64_t> retrieval_timeout;  // seconds
  std::optional<std::string> container_tag;
  bool no_adaptive = false;
  bool webbrowser_enhance_prompt = false;
  bool force_xdg_open = false;
  std::optional<bool> enable_memory_tools;
  std::optional<bool> enable_taste_tools;
  std::optional<bool> enable_task_tools;
  std::optional<uint64_t> max_file_bytes;  // else KORVO_MAX_FILE_SIZE, else the default
  std::optional<uint64_t> max_files;       // else KORVO_MAX_FILES, else the default
};

// File discovery limits: the largest file indexed (on disk and as text after
// control characters are removed) and the most files a project may list.
inline constexpr uint64_t kDefaultMaxFileBytes = 131072;      // 128 KiB
inline constexpr uint64_t kMaxFileBytesCeiling = 1ull << 30;  // what the setting accepts at most
inline constexpr uint64_t kDefaultMaxFiles = 250000;

struct Config {
  std::string base_url;  // normalised, never ending in "/"; empty for the external enhancer
  std::string token;     // never empty except for the external enhancer
  std::string container_tag = "default";
  uint64_t max_lines_per_blob = 800;
  std::optional<uint64_t> upload_timeout;      // seconds; absent means adaptive
  std::optional<uint64_t> upload_concurrency;  // absent means adaptive
  uint64_t retrieval_timeout = 60;             // seconds
  bool no_adaptive = false;
  bool webbrowser_enhance_prompt = false;
  bool force_xdg_open = false;
  bool enable_memory_tools = true;
  bool enable_taste_tools = true;
  bool enable_task_tools = true;
  std::unordered_set<std::string> text_filenames;
  std::unordered_set<std::string> text_extensions;
  std::vector<std::string> exclude_patterns;
  uint64_t max_file_bytes = kDefaultMaxFileBytes;  // --max-file-size / KORVO_MAX_FILE_SIZE
  uint64_t max_files = kDefaultMaxFiles;           // --max-files / KORVO_MAX_FILES

  // Normalises the base URL, then fails with "token cannot be empty" for an
  // empty token; resolves the container tag, switches and limits from the
  // environment (a limit variable that is not a whole number above 0 fails,
  // naming the variable).
  static Result<std::shared_ptr<const Config>> create(const std::string& base_url,
                                                      const std::string& token,
                                                      const ConfigOptions& options);
  // Settings for running enhance-prompt against an external model: empty base
  // URL and token, everything else from defaults and the environment (limit
  // variables that do not parse are ignored here: this mode indexes nothing).
  static std::shared_ptr<const Config> for_third_party_enhancer();
};

struct Args;

// Where korvod connects: the raw base URL (Config::create normalises it) and
// the token.
struct Connection {
  std::string base_url;
  std::string token;
};

// The base URL is --base-url, else KORVO_BASE_URL, else the local
// korvo-backend's address (kLocalBackendUrl) when its token file
// (local_token_path()) exists. The token is --token, else the first line of
// --token-file, else KORVO_TOKEN, else that token file, which is read only
// when the base URL points at this machine, so that it never leaves it. An
// empty --token is passed on (Config::create rejects it). Fails with
// "--base-url is required" or "--token is required", with a cause naming
// every place looked at, or with the error of a token file that cannot be
// read.
Result<Connection> resolve_connection(const Args& args);

// Whether a raw base URL names this machine (localhost, 127.0.0.1 or [::1],
// with or without a scheme).
bool is_local_base_url(const std::string& raw);

// A warning for a base URL written without a scheme that names this machine:
// it is taken as https://, while a service on this machine such as
// korvo-backend speaks plain HTTP, and the TLS handshake would fail with a
// cryptic error. Empty when there is nothing to say.
std::string base_url_warning(const std::string& raw);

// The switch rule: unset or not valid UTF-8 means on; trimmed, case-insensitive
// "0", "off", "false", "disabled" mean off; anything else (even "") means on.
bool env_switch(const char* name);

// The base-URL normalisation: plain http only towards the local machine,
// everything else https; trailing "/" removed.
std::string normalize_base_url(const std::string& raw);

// base_url without trailing "/" followed by path (which begins with "/").
std::string join_url(const std::string& base_url, const std::string& path);

}  // namespace korvo
