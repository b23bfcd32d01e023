// Test-only: captures what one log target writes, for tests that compare log
// lines byte for byte. While alive it raises the target's level to `level`
// and adds an in-memory sink; the destructor restores both. Use it from the
// test body, not while another thread may be creating or reconfiguring loggers.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace korvo::http::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target,
                      spdlog::level::level_enum level = spdlog::level::debug)
      : logger_(korvo::log::logger(target)), old_level_(logger_->level()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");  // "warning Rate limited (attempt 1/3), retrying in 1000ms..."
    logger_->sinks().push_back(sink_);
    logger_->set_level(level);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, each "level message" (spdlog level names: "warning", "info", ...).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace korvo::http::testing
