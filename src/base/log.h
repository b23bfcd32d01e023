// Logging to standard error with module-path targets ("korvod::index::manager").
// setup_logging() runs once at start-up; logger() may be called from any thread.
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each
// "target=level" or a bare "level"; the longest matching target prefix wins.
// Without any valid directive only ERROR events are written.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::log {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// Parses a filter text. Directives that do not parse are skipped and their
// text is appended to `rejected` (when given).
std::vector<Directive> parse_filter(std::string_view text,
                                    std::vector<std::string>* rejected = nullptr);

// The level that applies to `target` under `directives` (spdlog::level::off
// when no directive covers it).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

// Reads SPDLOG_LEVEL and NO_COLOR and installs the filter. Safe to call more
// than once; later calls replace the filter for loggers created afterwards and
// existing ones.
void setup_logging();

// The logger for a target, created on first use with the filter's level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace korvo::log
