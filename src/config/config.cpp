/*
 * Resolves where korvod connects and builds the shared Config record from Args, ConfigOptions and
 * environment variables. resolve_connection picks the base URL and token in priority order and
 * reads the local backend's token file only for a base URL on this machine. Config::create
 * normalises the URL, rejects an empty token, and reads switches and file limits. A limit that is
 * out of range or does not parse is an error here, but for_third_party_enhancer replaces it with
 * the default. normalize_base_url, is_local_base_url and base_url_warning share the same idea of
 * which hosts count as local.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

#include "base/local_backend.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/args.h"
#include "config/file_tables.h"

namespace korvo {
namespace {

void fill_file_tables(Config& c) {
  const auto& names = config::builtin_text_filenames();
  const auto& exts = config::builtin_text_extensions();
  // The built-in tables are copied into hash sets for lookup by name and extension.
  c.text_filenames = {names.begin(), names.end()};
  c.text_extensions = {exts.begin(), exts.end()};
  c.exclude_patterns = config::builtin_exclude_patterns();
}

std::string resolve_container_tag(const std::optional<std::string>& option) {
  // An explicit option wins even when empty; the environment is consulted only when the option is
  // absent.
  if (option) return *option;
  // Used unchanged when set, even when empty.
  if (auto env = strings::get_env("KORVO_CONTAINER_TAG")) return *env;
  return "default";
}

// A limit: the option if given, else the environment variable (a whole
// number from 1 to `ceiling`), else the default.
Result<uint64_t> resolve_limit(std::optional<uint64_t> option, std::string_view option_name,
                               const char* variable, uint64_t fallback, uint64_t ceiling) {
  // Used in every error message; when there is no real ceiling, only "above 0" is stated.
  const std::string range = ceiling == UINT64_MAX
                                ? std::string("a whole number above 0")
                                : fmt::format("a whole number from 1 to {}", ceiling);
  auto check = [&](uint64_t v, std::string_view source) -> Result<uint64_t> {
    // Example: KORVO_MAX_FILE_SIZE=2147483648 is above 1<<30, so this fails with
    // "KORVO_MAX_FILE_SIZE must be a whole number from 1 to 1073741824, got 2147483648".
    if (v == 0 || v > ceiling) return fail(fmt::format("{} must be {}, got {}", source, range, v));
    return v;
  };
  // Values from the command line are range-checked too, and the message names the option rather
  // than the variable.
  if (option) return check(*option, option_name);
  auto env = strings::get_env(variable);
  // Only an unset variable falls back to the default; a set but empty or blank one fails below.
  if (!env) return fallback;
  std::string_view text = strings::trim(*env);
  uint64_t v = 0;
  // After trimming, " 500 " parses as 500, but from_chars accepts no sign, so "+500" fails here
  // although --max-files accepts it. Overflow also fails, and the message quotes the untrimmed
  // value.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return fail(fmt::format("{} must be {}, got \"{}\"", variable, range, *env));
  }
  return check(v, variable);
}

}  // namespace

bool env_switch(const char* name) {
  auto value = strings::get_env(name);
  if (!value || !utf8::is_valid(*value)) return true;
  // Trim happens before lowering, so " OFF " counts as off.
  std::string v = strings::to_lower(strings::trim(*value));
  return !(v == "0" || v == "off" || v == "false" || v == "disabled");
}

std::string normalize_base_url(const std::string& raw) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  std::string url;
  if (raw.size() > 6 && raw.starts_with(kHttp)) {
    std::string_view rest = std::string_view(raw).substr(kHttp.size());
    // The authority ends at the first '/' and the host at the first ':'. For "[::1]:8765" that
    // host is just "[", which is why the bracketed form is tested with starts_with instead.
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host = authority.substr(0, authority.find(':'));
    // Plain HTTP is allowed only towards the local machine.
    if (authority.starts_with("[::1]") || host == "localhost" || host == "127.0.0.1" ||
        host == "::1") {
      url = raw;
    } else {
      url = std::string(kHttps) + std::string(rest);
    }
  } else if (raw.size() >= 8 && raw.starts_with(kHttps)) {
    url = raw;
  } else {
    // A URL without a scheme, even a local one such as "localhost:8765", becomes https;
    // base_url_warning points this out.
    url = std::string(kHttps) + raw;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string join_url(const std::string& base_url, const std::string& path) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base).append(path);
  return url;
}

bool is_local_base_url(const std::string& raw) {
  std::string_view rest = raw;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Userinfo before the last '@' is dropped: "user@LocalHost:8765/x" leaves "LocalHost:8765", and
  // lowering the host gives "localhost", so the result is true.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // "[::1]" must end the authority or be followed by a port, so "[::1]x" is not local.
  if (authority.starts_with("[::1]")) return authority.size() == 5 || authority[5] == ':';
  std::string host = strings::to_lower(authority.substr(0, authority.find(':')));
  return host == "localhost" || host == "127.0.0.1";
}

std::string base_url_warning(const std::string& raw) {
  if (raw.find("://") != std::string::npos || !is_local_base_url(raw)) return "";
  return "warning: the base URL " + raw + " has no scheme and is taken as " +
         normalize_base_url(raw) + "; write http://" + raw +
         " for a plain-HTTP service such as a local korvo-backend";
}

Result<Connection> resolve_connection(const Args& args) {
  auto token_path = local_token_path();
  std::string token_place = token_path ? token_path->string() : "the local token file";
  // The error message is kept for the failure texts below when the token path cannot be
  // determined.
  std::string token_note = token_path ? "" : " (" + token_path.error().message() + ")";
  std::error_code ec;
  // The error_code overload turns a filesystem error into false instead of throwing.
  bool local_file = token_path && std::filesystem::exists(*token_path, ec);

  Connection c;
  if (args.base_url) {
    c.base_url = *args.base_url;
  } else if (auto env = strings::get_env("KORVO_BASE_URL"); env && !env->empty()) {
    c.base_url = *env;
  } else if (local_file) {
    c.base_url = std::string(kLocalBackendUrl);
  } else {
    return fail(Error("--base-url is required",
                      Error("looked in --base-url, KORVO_BASE_URL and " + token_place + token_note +
                            ", the token file of a local korvo-backend (not there: "
                            "start korvo-backend once to create it)")));
  }

  if (args.token) {
    c.token = *args.token;
  } else if (args.token_file) {
    auto token = read_token_file(*args.token_file);
    // The read error is wrapped so the message names --token-file.
    if (!token) return fail(token.error().wrap("--token-file"));
    c.token = *token;
  } else if (auto env = strings::get_env("KORVO_TOKEN"); env && !env->empty()) {
    c.token = *env;
  } else if (local_file && is_local_base_url(c.base_url)) {
    auto token = read_private_token_file(*token_path);
    if (!token) return fail(token.error());
    c.token = *token;
  } else {
    // Separates a missing token file from one that exists but was skipped because the base URL
    // points elsewhere.
    std::string why =
        !local_file ? " (not there)" : " (not used: " + c.base_url + " is not on this machine)";
    return fail(
        Error("--token is required", Error("looked in --token, --token-file, KORVO_TOKEN and " +
                                           token_place + token_note + why)));
  }
  return c;
}

Result<std::shared_ptr<const Config>> Config::create(const std::string& base_url,
                                                     const std::string& token,
                                                     const ConfigOptions& options) {
  auto c = std::make_shared<Config>();
  c->base_url = normalize_base_url(base_url);
  if (token.empty()) return fail("token cannot be empty");
  c->token = token;
  c->container_tag = resolve_container_tag(options.container_tag);
  c->enable_memory_tools =
      options.enable_memory_tools.value_or(env_switch("KORVO_ENABLE_MEMORY_TOOLS"));
  c->enable_taste_tools =
      options.enable_taste_tools.value_or(env_switch("KORVO_ENABLE_TASTE_TOOLS"));
  c->enable_task_tools = options.enable_task_tools.value_or(env_switch("KORVO_ENABLE_TASK_TOOLS"));
  // These defaults match the "(default: 800)" and "(default: 60)" texts in --help.
  c->max_lines_per_blob = options.max_lines_per_blob.value_or(800);
  c->retrieval_timeout = options.retrieval_timeout.value_or(60);
  c->upload_timeout = options.upload_timeout;
  c->upload_concurrency = options.upload_concurrency;
  c->no_adaptive = options.no_adaptive;
  c->webbrowser_enhance_prompt = options.webbrowser_enhance_prompt;
  c->force_xdg_open = options.force_xdg_open;
  auto max_file_bytes =
      resolve_limit(options.max_file_bytes, "--max-file-size", "KORVO_MAX_FILE_SIZE",
                    kDefaultMaxFileBytes, kMaxFileBytesCeiling);
  if (!max_file_bytes) return fail(max_file_bytes.error());
  c->max_file_bytes = *max_file_bytes;
  // Files have no upper ceiling, but 0 is still rejected.
  auto max_files = resolve_limit(options.max_files, "--max-files", "KORVO_MAX_FILES",
                                 kDefaultMaxFiles, UINT64_MAX);
  if (!max_files) return fail(max_files.error());
  c->max_files = *max_files;
  fill_file_tables(*c);
  // Built mutable, then handed out only as a pointer to const.
  return std::shared_ptr<const Config>(std::move(c));
}

std::shared_ptr<const Config> Config::for_third_party_enhancer() {
  auto c = std::make_shared<Config>();
  c->container_tag = resolve_container_tag(std::nullopt);
  c->enable_memory_tools = env_switch("KORVO_ENABLE_MEMORY_TOOLS");
  c->enable_taste_tools = env_switch("KORVO_ENABLE_TASTE_TOOLS");
  c->enable_task_tools = env_switch("KORVO_ENABLE_TASK_TOOLS");
  // Errors are discarded by value_or: KORVO_MAX_FILES=abc silently gives 250000.
  c->max_file_bytes = resolve_limit(std::nullopt, "", "KORVO_MAX_FILE_SIZE", kDefaultMaxFileBytes,
                                    kMaxFileBytesCeiling)
                          .value_or(kDefaultMaxFileBytes);
  c->max_files = resolve_limit(std::nullopt, "", "KORVO_MAX_FILES", kDefaultMaxFiles, UINT64_MAX)
                     .value_or(kDefaultMaxFiles);
  fill_file_tables(*c);
  return c;
}

}  // namespace korvo
