#include "backend/cli.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "backend/backend.h"
#include "base/strings.h"

namespace korvo::backend {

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
    "  --token-file FILE      read the bearer token from FILE (else KORVO_BACKEND_TOKEN);\n"
    "                         at least 16 characters\n"
    "  --enable-test-faults   add the /__test/faults control (for tests only)\n"
    "  -h, --help             show this help\n";

Result<std::pair<std::string, int>> parse_listen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("--listen: expected HOST:PORT, got \"" + text + "\"");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return fail("--listen: missing host in \"" + text + "\"");
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return fail("--listen: bad port \"" + port_text + "\" (expected 0 to 65535)");
  }
  return std::pair{host, port};
}

Result<Options> parse_args(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      o.help = true;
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
    } else if (arg == "--token") {
      return fail("--token is not accepted (it would show in the process list); "
                  "use KORVO_BACKEND_TOKEN or --token-file");
    } else {
      return fail("unknown option: " + args[i]);
    }
  }
  return o;
}

Result<std::string> resolve_token(const Options& options) {
  std::string token;
  if (options.token_file) {
    std::ifstream in(*options.token_file, std::ios::binary);
    if (!in) return fail("cannot read token file " + options.token_file->string());
    std::string line;
    std::getline(in, line);
    token = std::string(strings::trim(line));
    if (token.empty()) return fail("token file " + options.token_file->string() + " is empty");
  } else {
    token = std::string(strings::trim(strings::get_env("KORVO_BACKEND_TOKEN").value_or("")));
    if (token.empty()) {
      return fail("no token configured: set KORVO_BACKEND_TOKEN or pass --token-file");
    }
  }
  if (token.size() < kMinTokenLength) {
    return fail("the token is too short: " + std::to_string(token.size()) +
                " characters, at least " + std::to_string(kMinTokenLength) +
                " needed (for example: openssl rand -hex 24)");
  }
  return token;
}

bool binds_every_interface(const std::string& host) {
  return host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0" || host == "*";
}

Result<std::filesystem::path> resolve_data_dir(const Options& options) {
  if (options.data_dir) return *options.data_dir;
  auto xdg = strings::get_env("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "korvo-backend";
  }
  auto home = strings::get_env("HOME");
  if (!home || home->empty()) return fail("cannot find a data directory: set HOME or --data-dir");
  return std::filesystem::path(*home) / ".local" / "share" / "korvo-backend";
}

}  // namespace korvo::backend
