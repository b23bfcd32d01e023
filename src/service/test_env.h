// Test-only helper: sets or unsets one environment variable for the life of
// a scope and restores the earlier value afterwards. Not thread-safe: use it
// from the test body only, with no other thread reading the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace korvo::service {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(std::move(value));
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(std::optional<std::string> value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace korvo::service
