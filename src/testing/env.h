// Shared by the tests of every folder (src/testing/ holds no production
// code). Sets or unsets one environment variable for the life of
// a scope and restores the earlier value afterwards. Not thread-safe: use it
// from the test body only, with no other thread reading the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace korvo {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(std::move(value));
  }
  // nullptr: unset.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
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

}  // namespace korvo
