/*
 * Turns the command line into Options and then resolves the token, the PostgreSQL URL and the data
 * directory, each from the first of option, environment or user file that supplies one. parse_args
 * walks the arguments once, hands --listen to parse_listen, and stops at the first fault.
 * resolve_token asks find_token for a token and only then checks its length, so every source must
 * meet the same minimum. resolve_database and resolve_data_dir each take the option when given and
 * otherwise fall back to the environment.
 */
#include "backend/cli.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "backend/backend.h"
#include "backend/pg.h"
#include "base/local_backend.h"
#include "base/strings.h"

namespace korvo::backend {

// Printed for -h and --help; parse_args does not read this text, so option names and defaults here
// must be kept in step with it by hand.
const char* const kUsage =
    "Usage: korvo-backend [OPTIONS]\n"
    "\n"
    "Local indexing, retrieval, memory and task service for korvod.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8765; port 0 picks one)\n"
    "  --data-dir DIR         where the database lives\n"
    "                         (default $XDG_DATA_HOME/korvo-backend or\n"
    "                         ~/.local/share/korvo-backend)\n"
    "  --token-file FILE      read the bearer token from the first line of FILE;\n"
    "                         at least 16 characters\n"
    "  --database URL         keep blobs and code retrieval, memories, Taste events,\n"
    "                         task groups and tasks in PostgreSQL (postgresql://...),\n"
    "                         shared by every backend given the same URL (else\n"
    "                         KORVO_BACKEND_DATABASE; a URL with a password is refused\n"
    "                         here: put it in KORVO_BACKEND_DATABASE, PGPASSWORD or\n"
    "                         ~/.pgpass)\n"
    "  --enable-test-faults   add the /__test/faults control (for tests only)\n"
    "  -h, --help             show this help\n"
    "  --version              show the version\n"
    "\n"
    "The bearer token comes from --token-file, else KORVO_BACKEND_TOKEN, else the\n"
    "file $XDG_CONFIG_HOME/korvo-backend/token (~/.config/korvo-backend/token),\n"
    "which the first start creates with a random token, readable by you only.\n"
    "korvod finds that file by itself when it is given no base URL and no token.\n"
    "\n"
    "Environment:\n"
    "  KORVO_BACKEND_TOKEN    the bearer token (when --token-file is not given)\n"
    "  XDG_CONFIG_HOME, HOME  where the token file is kept\n"
    "  XDG_DATA_HOME          where the data directory is (when --data-dir is not given)\n"
    "  KORVO_BACKEND_DATABASE the PostgreSQL URL (when --database is not given)\n"
    "  PGPASSWORD, PGPASSFILE and the other PG* variables of libpq\n"
    "                         what the PostgreSQL URL leaves out\n"
    "  PROMPT_ENHANCER_BASE_URL, PROMPT_ENHANCER_TOKEN, PROMPT_ENHANCER_MODEL\n"
    "                         an OpenAI-compatible model for prompt enhancement and\n"
    "                         project answers (without them, built-in rules answer)\n"
    "  KORVO_ENHANCER_ENDPOINT which enhancement endpoint that model is asked through\n"
    "  SPDLOG_LEVEL           log filter, e.g. info or korvo_backend=debug\n"
    "  NO_COLOR               set to turn colours off in the log\n";

Result<std::pair<std::string, int>> parse_listen(const std::string& text) {
  // The last colon separates the port, so colons in an IPv6 host stay in the host: "[::1]:8080"
  // gives host "[::1]" and port "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("--listen: expected HOST:PORT, got \"" + text + "\"");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  // Brackets are stripped only when both are present, so "[::1]" becomes "::1" and "[]" becomes
  // empty, which the next check rejects.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail("--listen: missing host in \"" + text + "\"");
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check rejects trailing text such as "80x", and an empty port fails from_chars. "-1"
  // parses but fails the range check. Port 0 is accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return fail("--listen: bad port \"" + port_text + "\" (expected 0 to 65535)");
  }
  return std::pair{host, port};
}

// A repeated option overwrites the earlier value, so the last occurrence wins.
Result<Options> parse_args(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Only long options are split at '=', so "--listen=h:1" gives the name "--listen" and the
    // value "h:1", while "-h=x" stays whole and falls through to unknown option.
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // An inline value wins, even an empty one. Otherwise the next argument is consumed by
    // advancing i, so the loop skips it, even when it starts with "--".
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--version" && !inline_value) {
      o.version = true;
    } else if (arg == "--enable-test-faults" && !inline_value) {
      o.enable_test_faults = true;
    } else if (arg == "--listen") {
      auto v = value();
      if (!v) return fail(v.error());
      auto hp = parse_listen(*v);
      if (!hp) return fail(hp.error());
      o.host = hp->first;
      o.port = hp->second;
    } else if (arg == "--data-dir") {
      auto v = value();
      if (!v) return fail(v.error());
      if (v->empty()) return fail("--data-dir must not be empty");
      o.data_dir = *v;
    } else if (arg == "--token-file") {
      auto v = value();
      if (!v) return fail(v.error());
      o.token_file = *v;
    } else if (arg == "--database") {
      auto v = value();
      if (!v) return fail(v.error());
      // The URL is redacted in the message so that a password in it is not echoed.
      if (!is_postgres_url(*v)) {
        return fail("--database: expected a postgresql:// URL, got \"" + redact_postgres_url(*v) +
                    "\"");
      }
      if (url_has_password(*v)) {
        return fail(
            "--database: the URL holds a password, which would show in the process "
            "list; put the URL in KORVO_BACKEND_DATABASE, or the password in "
            "PGPASSWORD or ~/.pgpass");
      }
      o.database = *v;
    } else if (arg == "--token") {
      return fail(
          "--token is not accepted (it would show in the process list); "
          "use KORVO_BACKEND_TOKEN or --token-file");
    } else {
      // args[i] is the argument as typed, including any "=value".
      return fail("unknown option: " + args[i]);
    }
  }
  return o;
}

namespace {

// The token from the first source that has one, before its length is checked.
Result<ResolvedToken> find_token(const Options& options) {
  if (options.token_file) {
    auto token = read_token_file(*options.token_file);
    if (!token) return fail(token.error());
    return ResolvedToken{*token, *options.token_file, false};
  }
  if (auto env = strings::get_env("KORVO_BACKEND_TOKEN")) {
    // The variable is trimmed. A value that is blank after trimming is an error and does not fall
    // through to the token file.
    std::string token(strings::trim(*env));
    if (token.empty()) {
      return fail(
          "no token configured: KORVO_BACKEND_TOKEN is blank; set a token in it, "
          "unset it to use the token file, or pass --token-file");
    }
    return ResolvedToken{token, {}, false};
  }
  auto path = local_token_path();
  if (!path) {
    return fail("no token configured: set KORVO_BACKEND_TOKEN or pass --token-file (" +
                path.error().message() + ")");
  }
  std::error_code ec;
  // symlink_status makes a dangling symlink count as present, so it goes to the read path and is
  // never replaced by a new file.
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    auto token = read_private_token_file(*path);
    if (!token) return fail(token.error());
    return ResolvedToken{*token, *path, false};
  }
  // Only this branch sets created, because only here did this start write the file.
  auto token = create_token_file(*path);
  if (!token) return fail(token.error());
  return ResolvedToken{*token, *path, true};
}

}  // namespace

Result<ResolvedToken> resolve_token(const Options& options) {
  auto found = find_token(options);
  if (!found) return found;
  // The length is checked after every source, so, for example, a 10-character token from any of
  // them is refused with "10 characters".
  if (found->token.size() < kMinTokenLength) {
    return fail("the token is too short: " + std::to_string(found->token.size()) +
                " characters, at least " + std::to_string(kMinTokenLength) +
                " needed (for example: openssl rand -hex 24)");
  }
  return found;
}

bool binds_every_interface(const std::string& host) {
  // The comparison is exact. parse_listen has already stripped brackets, so "[::]:8765" arrives
  // here as "::", while other spellings such as "::0" return false.
  return host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0" || host == "*";
}

Result<std::string> resolve_database(const Options& options) {
  // The option was already checked in parse_args and is returned unchanged. The environment URL
  // below is trimmed and checked for the scheme, but a password in it is allowed.
  if (options.database) return *options.database;
  std::string url(strings::trim(strings::get_env("KORVO_BACKEND_DATABASE").value_or("")));
  if (url.empty()) return std::string();
  if (!is_postgres_url(url)) {
    return fail("KORVO_BACKEND_DATABASE: expected a postgresql:// URL, got \"" +
                redact_postgres_url(url) + "\"");
  }
  return url;
}

Result<std::filesystem::path> resolve_data_dir(const Options& options) {
  if (options.data_dir) return *options.data_dir;
  auto xdg = strings::get_env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and the code falls back to HOME.
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "korvo-backend";
  }
  auto home = strings::get_env("HOME");
  if (!home || home->empty()) return fail("cannot find a data directory: set HOME or --data-dir");
  // For example, HOME=/home/u gives /home/u/.local/share/korvo-backend.
  return std::filesystem::path(*home) / ".local" / "share" / "korvo-backend";
}

}  // namespace korvo::backend
