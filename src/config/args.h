// The command line of korvod, parsed into Args once at start-up (main thread).
// Every option is long-only, may appear at most once, and takes its value as
// "--name value" or "--name=value". Nothing here reads the environment.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace korvo {

enum class Transport { Auto, Lsp, Line };
enum class ProfileFormat { Markdown, Json };

struct Args {
  std::optional<std::string> base_url;
  std::optional<std::string> token;
  Transport transport = Transport::Auto;
  std::optional<uint64_t> max_lines_per_blob;
  std::optional<uint64_t> upload_timeout;  // seconds
  std::optional<uint64_t> upload_concurrency;
  std::optional<uint64_t> retrieval_timeout;  // seconds
  bool no_adaptive = false;
  bool webbrowser_enhance_prompt = false;
  bool no_webbrowser_enhance_prompt = false;  // accepted, no effect
  bool force_xdg_open = false;
  bool index_only = false;
  std::optional<std::string> enhance_prompt;
  std::optional<std::string> container_tag;
  ProfileFormat memory_profile_format = ProfileFormat::Markdown;
  bool taste_profile = false;
  std::optional<std::string> memory_event;
  std::optional<std::string> batch_learn;  // file path
  std::optional<uint64_t> max_file_size;   // bytes
  std::optional<uint64_t> max_files;
  std::optional<std::string> token_file;           // the token is its first line
  std::optional<std::string> print_client_config;  // one of client_config_names()
};

// The MCP clients --print-client-config knows: "claude-code", "cursor",
// "vscode", "codex".
const std::vector<std::string>& client_config_names();

// Overwrites the value of --token in the process's own argument memory, so
// that the token does not stay visible in the process list (ps,
// /proc/PID/cmdline) once parsed. Call after parse_args, before threads start.
void hide_token_argument(int argc, char** argv);

// "markdown" / "json"; "auto" / "lsp" / "line".
const char* to_string(ProfileFormat format);
const char* to_string(Transport transport);

// Parses argv (argv[0] is the program). On success gives Args. Otherwise the
// help text (to `out`) or the parser's message and a usage hint (to `err`) has
// been written, and the value is the exit status to end with: 0 after help
// or --version, 2 after a command-line error.
std::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err);

}  // namespace korvo
