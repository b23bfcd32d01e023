/*
 * Drives a korvod process from start to exit status. It ignores SIGPIPE, sets up logging and
 * parses the command line, then either prints a client configuration or runs exactly one mode.
 * Mode errors reach print_error and give status 1; otherwise the mode's own status is returned.
 */
#include "main/run.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/log.h"
#include "config/args.h"
#include "main/client_config.h"
#include "main/modes.h"

namespace korvo::main {
namespace {

// The order of checks sets precedence when several mode flags are given. Enhance-prompt comes
// first because it builds its own Config, while the others share this one.
ModeResult select_and_run(const Args& args) {
  if (args.enhance_prompt) return run_enhance_prompt_mode(args);
  auto connection = resolve_connection(args);
  if (!connection) return fail(connection.error());
  // The warning is printed, but the run continues.
  if (std::string warning = base_url_warning(connection->base_url); !warning.empty()) {
    std::fprintf(stderr, "korvod: %s\n", warning.c_str());
  }
  auto config = Config::create(connection->base_url, connection->token, config_options(args));
  if (!config) return fail(config.error());
  if (args.taste_profile) return run_taste_profile_mode(args, *config);
  if (args.memory_event) return run_memory_event_mode(args, *config);
  if (args.batch_learn) return run_batch_learn_mode(args, *config);
  if (args.index_only) return run_index_only_mode(args, *config);
  return run_server_mode(args, *config);
}

}  // namespace

ConfigOptions config_options(const Args& args) {
  ConfigOptions o;
  o.max_lines_per_blob = args.max_lines_per_blob;
  o.upload_timeout = args.upload_timeout;
  o.upload_concurrency = args.upload_concurrency;
  o.retrieval_timeout = args.retrieval_timeout;
  o.container_tag = args.container_tag;
  o.no_adaptive = args.no_adaptive;
  o.webbrowser_enhance_prompt = args.webbrowser_enhance_prompt;
  o.force_xdg_open = args.force_xdg_open;
  o.max_file_bytes = args.max_file_size;
  o.max_files = args.max_files;
  return o;
}

void print_error(const Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  // Causes already quoted in the top message are skipped, e.g. "X for 'name' endpoint" with cause
  // "X" prints one line.
  for (const Error* cause = error.cause(); cause; cause = cause->cause())
    if (error.message().find(cause->message()) == std::string::npos)
      text += cause->message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int run(int argc, char** argv) {
  // A closed standard output must surface as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  log::setup_logging();
  auto args = parse_args(argc, argv, std::cout, std::cerr);
  // When parsing stops early, the parse result's error value becomes the exit status.
  if (!args) return args.error();
  // This runs after parse_args so that parsing sees argv unchanged.
  hide_token_argument(argc, argv);
  if (args->print_client_config) {
    // The text alone on standard output, so that it can be redirected into
    // the client's file; where it goes on standard error.
    std::string path = own_path(argv[0]);
    // An unknown client yields empty text and a bare "# " hint line.
    std::string text = client_config(*args->print_client_config, path).value_or("");
    std::string hint = client_config_hint(*args->print_client_config).value_or("");
    std::fprintf(stderr, "# %s\n", hint.c_str());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A failed flush or a stream error turns into status 1.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  ModeResult outcome = select_and_run(*args);
  if (!outcome) {
    print_error(outcome.error());
    return 1;
  }
  return *outcome;
}

}  // namespace korvo::main
