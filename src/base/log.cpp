/*
 * Provides named spdlog loggers that share one standard-error sink and take their levels from
 * SPDLOG_LEVEL directives. A process-wide State, guarded by a mutex, holds the directives, the
 * sink and every logger made so far. logger() creates and caches on first use; setup_logging()
 * reparses the environment and reapplies sink and level to every cached logger, so the two may run
 * in either order. Until setup_logging runs, the default directive lets only errors through.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "base/utf8.h"

namespace korvo::log {
namespace {

// Case and surrounding blanks are ignored: " Warn " parses as warn. Unknown words give nullopt, so
// callers can treat them as targets or reject them.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string l = strings::to_lower(strings::trim(text));
  if (l == "error") return spdlog::level::err;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "info") return spdlog::level::info;
  if (l == "debug") return spdlog::level::debug;
  if (l == "trace") return spdlog::level::trace;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

// Upper-case level names in the log line: ERROR, WARN, INFO, DEBUG, TRACE.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        // INFO and WARN get a leading blank so every name is five characters wide and messages
        // line up.
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        // Critical is shown as ERROR, the highest name this format has.
        name = "ERROR";
        break;
      default:
        // Any other level, such as off, gets five blanks to keep the width.
        name = "     ";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct State {
  std::mutex mu;
  // Error level for every target, the same default setup_logging installs when no directive is
  // valid.
  std::vector<Directive> directives{{"", spdlog::level::err}};
  spdlog::sink_ptr sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may run during exit
  return *s;
}

spdlog::sink_ptr make_sink() {
  // NO_COLOR (https://no-color.org) turns colours off when set to a
  // non-empty, well-formed value; colours are used only on a terminal.
  const char* no_color = std::getenv("NO_COLOR");
  bool colours = !(no_color && *no_color && utf8::is_valid(no_color));
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colours ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  // The time stamp says "Z", so it must be UTC.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Registers LevelFlag under '*', so %* in the pattern prints the padded level; %^ and %$ mark
  // the coloured span around it.
  formatter->add_flag<LevelFlag>('*');
  // UTC date and time with microseconds (%f), coloured level, logger name, then the message.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  return sink;
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>* rejected) {
  std::vector<Directive> out;
  for (std::string_view part : strings::split(text, ',')) {
    std::string_view d = strings::trim(part);
    // Empty parts from ",," or a trailing comma are skipped, not rejected.
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) {
        out.push_back({"", *level});
      } else {
        // A bare word that is no level names a target with every level on.
        bool ident = true;
        // Bare targets allow only letters, digits, '_', ':' and '-': "korvod::index" gives
        // {korvod::index, trace}; "a/b" is rejected.
        for (char c : d)
          ident = ident &&
                  (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-');
        if (ident)
          out.push_back({std::string(d), spdlog::level::trace});
        else if (rejected)
          rejected->emplace_back(d);
      }
      continue;
    }
    std::string_view target = strings::trim(d.substr(0, eq));
    // parse_level trims the level part and the target is trimmed above: "net = debug" gives {net,
    // debug}, while "=debug" is rejected for its empty target.
    auto level = parse_level(d.substr(eq + 1));
    if (target.empty() || !level) {
      if (rejected) rejected->emplace_back(d);
      continue;
    }
    out.push_back({std::string(target), *level});
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    // Plain text prefix match: target "korvod::index" also covers "korvod::indexer".
    if (!target.starts_with(d.target)) continue;
    // With >=, the later of equal-length targets wins, so "info,error" gives error. With {"", err}
    // and {"korvod", debug}, "korvod::index::manager" gets debug and "other" gets err.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // Without an empty-target directive, any uncovered target is off.
  return best ? best->level : spdlog::level::off;
}

void setup_logging() {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<std::string> rejected;
  const char* env = std::getenv("SPDLOG_LEVEL");
  // An unset variable and a text with no valid directive both end in the error-only default below.
  auto directives = env ? parse_filter(env, &rejected) : std::vector<Directive>{};
  for (const auto& r : rejected)
    std::fprintf(stderr, "warning: ignoring invalid log directive '%s'\n", r.c_str());
  if (directives.empty()) directives.push_back({"", spdlog::level::err});
  s.directives = std::move(directives);
  // The sink is rebuilt so a changed NO_COLOR takes effect; cached loggers are moved onto it
  // below.
  s.sink = make_sink();
  for (auto& [name, lg] : s.loggers) {
    // assign(1, sink) leaves each logger with exactly the shared sink, replacing any it had.
    lg->sinks().assign(1, s.sink);
    lg->set_level(level_for(s.directives, name));
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(std::string(target));
  if (it != s.loggers.end()) return it->second;
  // A logger made before setup_logging still gets a sink; setup_logging later swaps it.
  if (!s.sink) s.sink = make_sink();
  auto lg = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  lg->set_level(level_for(s.directives, target));
  // Flushing at trace means every message that passes the level filter is flushed at once.
  lg->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

}  // namespace korvo::log
