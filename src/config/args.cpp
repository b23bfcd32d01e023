/*
 * Defines korvod's command line with CLI11 and turns argv into an Args, or into an exit status
 * after help, --version or an error. Unsigned options are captured as text, checked by validators,
 * and copied into Args only after a successful parse, through RawUnsigned records. Before parsing,
 * argv is rebuilt in reverse so that "--name=" with an empty value reaches CLI11 as a separate
 * empty argument. Transport and profile format are also read as restricted strings and mapped to
 * enums at the end. hide_token_argument separately overwrites the token in the process's own argv.
 */
#include "config/args.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <ostream>
#include <vector>

#include "base/version.h"

namespace korvo {
namespace {

// Description printed at the top of --help.
constexpr const char* kAbout = "Korvo MCP server for codebase indexing and semantic search";

// Attached with app.footer, so it appears after the option list in --help.
constexpr const char* kEnvironmentHelp = R"(
Connection: the base URL is --base-url, else KORVO_BASE_URL; the token is
--token, else the file named by --token-file, else KORVO_TOKEN. With none of
them, korvod uses the local korvo-backend: http://127.0.0.1:8765 and the token
it keeps in $XDG_CONFIG_HOME/korvo-backend/token (~/.config/korvo-backend/token).

Environment:
  KORVO_BASE_URL             base URL of the indexing service
  KORVO_TOKEN                its token (prefer this or --token-file to --token)
  KORVO_CONTAINER_TAG        container tag for memory and Taste (default: default)
  KORVO_ENABLE_MEMORY_TOOLS, KORVO_ENABLE_TASTE_TOOLS, KORVO_ENABLE_TASK_TOOLS,
  PROMPT_ENHANCER            0, off, false or disabled switch that tool group off
  KORVO_ENHANCER_ENDPOINT    enhance prompts through: new (default), old, claude,
                             openai or gemini
  PROMPT_ENHANCER_BASE_URL, PROMPT_ENHANCER_TOKEN, PROMPT_ENHANCER_MODEL
                             an external model endpoint for --enhance-prompt
  KORVO_HTTP_LOG             1, on, yes or true: keep a log of the HTTP requests
  SPDLOG_LEVEL               log filter, e.g. info or korvod::mcp=debug
  NO_COLOR                   non-empty: no colours in the log
  XDG_CONFIG_HOME, HOME      where the local korvo-backend's token file is
  WSL_INTEROP, WSL_DISTRO_NAME  tell korvod it runs under WSL)";

// CLI11 turns "-5" into a huge unsigned value and saturates on overflow, so
// unsigned options are read as text and checked here: optional "+", then
// decimal digits that fit 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // Examples: "+7" gives 7, while "+" alone empties the text and gives nullopt. "-5" fails because
  // from_chars rejects the sign, and "12x" fails because ptr stops before the 'x'.
  // "18446744073709551616" fails with result_out_of_range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A single static validator shared by every unsigned option; an empty returned string means the
// value is accepted.
const CLI::Validator& unsigned_validator() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        if (parse_unsigned(value)) return {};
        return "Value " + value + " is not an unsigned integer";
      },
      "UINT");
  return v;
}

// The same, for options where 0 makes no sense (a time-out of 0 would fail
// every request; a limit of 0 would index nothing).
const CLI::Validator& positive_validator() {
  // Same parse as unsigned_validator, but 0 gets its own message so the user learns the number
  // parsed and is only out of range.
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        auto n = parse_unsigned(value);
        if (!n) return "Value " + value + " is not an unsigned integer";
        if (*n == 0) return "Value 0 is not allowed: give a number above 0";
        return {};
      },
      "UINT");
  return v;
}

// text is what CLI11 fills in; target is the Args field that receives the parsed number after
// app.parse succeeds.
struct RawUnsigned {
  std::optional<std::string> text;
  std::optional<uint64_t>* target;
};

}  // namespace

const std::vector<std::string>& client_config_names() {
  static const std::vector<std::string> names = {"claude-code", "cursor", "vscode", "codex"};
  return names;
}

// Starts at 1 to skip the program name. For "--token value", ++i moves onto the value so it is
// overwritten rather than examined as an option. Each character is replaced with 'x' in place,
// keeping the length: "--token=abc" becomes "--token=xxx". A trailing "--token" with no value is
// left alone.
void hide_token_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* value = nullptr;
    if (arg == "--token" && i + 1 < argc)
      value = argv[++i];
    else if (arg.starts_with("--token="))
      value = argv[i] + std::strlen("--token=");
    if (value) std::memset(value, 'x', std::strlen(value));
  }
}

const char* to_string(ProfileFormat format) {
  // Any value other than Json reads as "markdown".
  return format == ProfileFormat::Json ? "json" : "markdown";
}

const char* to_string(Transport transport) {
  switch (transport) {
    case Transport::Lsp:
      return "lsp";
    case Transport::Line:
      return "line";
    case Transport::Auto:
      break;
  }
  // Auto breaks out of the switch, and the return after it also covers any value not named in the
  // switch.
  return "auto";
}

std::expected<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                    std::ostream& err) {
  Args args;
  CLI::App app{kAbout, "korvod"};
  // A repeated option throws a ParseError and so ends with status 2.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // Both are limited by IsMember checks below and mapped to enums after parsing; the initial
  // values are what help shows as defaults.
  std::string transport = "auto";
  std::string profile_format = "markdown";
  // CLI11 keeps a pointer to each text: a deque never moves its elements.
  std::deque<RawUnsigned> unsigned_options;

  auto text_option = [&](const char* name, std::optional<std::string>& target,
                         const char* value_name, const char* help) {
    return app.add_option(name, target, help)->type_name(value_name);
  };
  auto unsigned_option = [&](const char* name, std::optional<uint64_t>& target,
                             const char* value_name, const char* help, bool positive = false) {
    // The record is pushed before its text's address is taken; target points into args, which is
    // still alive when the values are copied at the end.
    unsigned_options.push_back({std::nullopt, &target});
    return app.add_option(name, unsigned_options.back().text, help)
        ->type_name(value_name)
        ->check(positive ? positive_validator() : unsigned_validator());
  };
  auto flag = [&](const char* name, bool& target, const char* help) {
    // Flags get the throw policy again so that a repeated flag fails like any other repeated
    // option.
    return app.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };

  text_option("--base-url", args.base_url, "BASE_URL", "API base URL for the indexing service");
  text_option("--token", args.token, "TOKEN", "Authentication token");
  app.add_option("--transport", transport, "Transport framing: auto, lsp, line")
      ->type_name("TRANSPORT")
      ->check(CLI::IsMember({"auto", "lsp", "line"}))
      ->capture_default_str();
  unsigned_option("--max-lines-per-blob", args.max_lines_per_blob, "MAX_LINES_PER_BLOB",
                  "Maximum lines per blob (default: 800)");
  // The trailing true selects positive_validator, so 0 is rejected.
  unsigned_option("--upload-timeout", args.upload_timeout, "UPLOAD_TIMEOUT",
                  "Upload timeout in seconds (default: adaptive)", true);
  unsigned_option("--upload-concurrency", args.upload_concurrency, "UPLOAD_CONCURRENCY",
                  "Upload concurrency (default: adaptive)");
  unsigned_option("--retrieval-timeout", args.retrieval_timeout, "RETRIEVAL_TIMEOUT",
                  "Retrieval timeout in seconds (default: 60)");
  flag("--no-adaptive", args.no_adaptive, "Disable adaptive strategy");
  flag("--webbrowser-enhance-prompt", args.webbrowser_enhance_prompt,
       "Enable web browser interaction for enhance_prompt (opens a local web UI for editing). "
       "By default the API result is returned directly");
  flag("--no-webbrowser-enhance-prompt", args.no_webbrowser_enhance_prompt,
       "Deprecated: returning the API result directly is now the default. Kept for backward "
       "compatibility; use --webbrowser-enhance-prompt to opt in");
  flag("--force-xdg-open", args.force_xdg_open,
       "Force using xdg-open instead of explorer.exe in WSL environment Use this if WSL "
       "localhost forwarding is disabled and browser can't reach the WSL server");
  auto* index_only = flag("--index-only", args.index_only,
                          "Index-only mode: index current directory and exit (no MCP server)");
  auto* enhance = text_option("--enhance-prompt", args.enhance_prompt, "ENHANCE_PROMPT",
                              "Enhance a prompt and output the result to stdout, then exit");
  text_option("--container-tag", args.container_tag, "CONTAINER_TAG",
              "Container tag for memory and Taste operations");
  app.add_option("--memory-profile-format", profile_format,
                 "Taste profile output format: markdown or json")
      ->type_name("MEMORY_PROFILE_FORMAT")
      ->check(CLI::IsMember({"markdown", "json"}))
      ->capture_default_str();
  auto* taste = flag("--taste-profile", args.taste_profile, "Export Taste profile and exit");
  auto* event = text_option("--memory-event", args.memory_event, "MEMORY_EVENT",
                            "Submit a memory event JSON object and exit");
  auto* batch = text_option("--batch-learn", args.batch_learn, "BATCH_LEARN",
                            "Import prompts from a JSON or JSONL file and exit");
  unsigned_option("--max-file-size", args.max_file_size, "MAX_FILE_SIZE",
                  "Largest file to index, in bytes (default: 131072, or KORVO_MAX_FILE_SIZE)",
                  true);
  unsigned_option("--max-files", args.max_files, "MAX_FILES",
                  "Most files a project may have to be indexed (default: 250000, or "
                  "KORVO_MAX_FILES)",
                  true);
  auto* token_file = text_option("--token-file", args.token_file, "TOKEN_FILE",
                                 "Read the token from the first line of this file (keeps it out "
                                 "of the process list and of client configuration files)");
  // Giving --token-file together with --token is a parse error.
  token_file->excludes(app.get_option("--token"));
  app.add_option("--print-client-config", args.print_client_config,
                 "Print the MCP client configuration that starts this korvod, then exit")
      ->type_name("CLIENT")
      ->check(CLI::IsMember(client_config_names()));
  // CLI11 reports this flag by throwing CallForVersion with the text "korvod " plus the release;
  // the catch below prints it.
  app.set_version_flag("--version", std::string("korvod ") + version(),
                       "Print the version and exit");
  app.footer(kEnvironmentHelp);

  // The one_shot group: at most one of these.
  std::vector<CLI::Option*> one_shot = {enhance, taste, event, batch, index_only};
  // Pairwise excludes: five one-shot options make ten pairs, so any two of them together fail.
  for (size_t i = 0; i < one_shot.size(); ++i)
    for (size_t j = i + 1; j < one_shot.size(); ++j) one_shot[i]->excludes(one_shot[j]);

  // CLI11 reads "--name=" (an empty value after "=") as "--name" followed by
  // a missing value; hand it the empty value as a separate argument instead.
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed;
  // Example: "--base-url=" has its only '=' at the end and names an option that needs a value, so
  // it is pushed as "" then "--base-url". Read from the back, CLI11 sees "--base-url" followed by
  // "". size() > 3 skips "--=". find locates the first '=', so "--a=b=" is passed through
  // unchanged. Flags expect zero items and also pass through unchanged.
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view arg = argv[i];
    const CLI::Option* option = nullptr;
    if (arg.starts_with("--") && arg.size() > 3 && arg.find('=') == arg.size() - 1)
      option = app.get_option_no_throw(std::string(arg.substr(0, arg.size() - 1)));
    if (option && option->get_items_expected_min() > 0) {
      reversed.emplace_back();
      reversed.emplace_back(arg.substr(0, arg.size() - 1));
    } else {
      reversed.emplace_back(arg);
    }
  }

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    // Help and version are normal ends, hence status 0 rather than an Args.
    return std::unexpected(0);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    out.flush();
    return std::unexpected(0);
  } catch (const CLI::ParseError& e) {
    // Any other parser failure, such as a failed validator, an unknown option or an excluded pair,
    // gives status 2.
    err << "error: " << e.what() << "\n"
        << "Run with --help for more information.\n";
    err.flush();
    return std::unexpected(2);
  }

  for (auto& raw : unsigned_options)
    if (raw.text) *raw.target = parse_unsigned(*raw.text);
  // IsMember has restricted the text to three words; anything other than "lsp" or "line" maps to
  // Auto.
  args.transport = transport == "lsp"    ? Transport::Lsp
                   : transport == "line" ? Transport::Line
                                         : Transport::Auto;
  args.memory_profile_format =
      profile_format == "json" ? ProfileFormat::Json : ProfileFormat::Markdown;
  return args;
}

}  // namespace korvo
