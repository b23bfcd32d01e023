// The --enhance-prompt one-shot mode: enhance one prompt directly (never the
// review page) with the working directory as project, print it to standard
// output. The indexing-service endpoints need --base-url and --token; the
// model providers need only their environment settings.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "enhancer/prompt_enhancer.h"
#include "enhancer/text_rules.h"
#include "main/modes.h"
#include "providers/providers.h"

namespace korvo::main {
namespace {

// The directory in double quotes with escapes, as the other one-shot modes
// show it: \" \\ \n \r \t \0, other controls as \u{..}, bytes that are not
// UTF-8 as \xNN.
std::string quoted_path(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = utf8::sequence_length(text, i);
      if (len > 1) {
        out.append(text.substr(i, len));
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
        len = 1;
      }
      i += len;
      continue;
    }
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

ModeResult run_enhance_prompt_mode(const Args& args) {
  auto log = log::logger("korvod");
  log->info("Enhance-prompt mode: enhancing prompt");

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  const std::string project_root = cwd.string();
  log->info("Project root: {}", quoted_path(project_root));

  enhancer::EnhancerEndpoint endpoint = enhancer::get_enhancer_endpoint();
  const std::string name(enhancer::display_text(endpoint));
  const auto provider = enhancer::provider_of(endpoint);
  std::shared_ptr<const Config> config;
  if (!provider) {
    auto connection = resolve_connection(args);
    if (!connection) {
      return fail(
          Error(connection.error().message() + " for '" + name + "' endpoint", connection.error()));
    }
    if (std::string warning = base_url_warning(connection->base_url); !warning.empty()) {
      std::fprintf(stderr, "korvod: %s\n", warning.c_str());
    }
    auto built = Config::create(connection->base_url, connection->token, config_options(args));
    if (!built) return fail(built.error());
    config = std::move(*built);
  } else {
    auto settings = providers::get_third_party_config(*provider);
    if (!settings) {
      return fail("Third-party endpoint configuration error: " + settings.error().message());
    }
    log->info("Using third-party endpoint: {}", name);
    config = Config::for_third_party_enhancer();
  }

  auto enhancer = enhancer::PromptEnhancer::create(config);
  if (!enhancer) return fail(enhancer.error());
  auto enhanced = enhancer->enhance_simple(*args.enhance_prompt, "", project_root);
  if (!enhanced) return fail(enhanced.error());

  std::string out = *enhanced + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail("cannot write to standard output");
  }
  return 0;
}

}  // namespace korvo::main
