// The settings record every component reads. Built once per process by the
// start-up code and then shared read-only (std::shared_ptr<const Config>),
// safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace korvo {

// Options handed to Config::create besides the base URL and token.
struct ConfigOptions {
  std::optional<uint64_t> max_lines_per_blob;
  std::optional<uint64_t> upload_timeout;       // seconds
  std::optional<uint64_t> upload_concurrency;
  std::optional<uint64_t> retrieval_timeout;    // seconds
  std::optional<std::string> container_tag;
  bool no_adaptive = false;
  bool webbrowser_enhance_prompt = false;
  bool force_xdg_open = false;
  std::optional<bool> enable_memory_tools;
  std::optional<bool> enable_taste_tools;
  std::optional<bool> enable_task_tools;
};

struct Config {
  std::string base_url;  // normalised, never ending in "/"; empty for the external enhancer
  std::string token;     // never empty except for the external enhancer
  std::string container_tag = "default";
  uint64_t max_lines_per_blob = 800;
  std::optional<uint64_t> upload_timeout;      // seconds; absent means adaptive
  std::optional<uint64_t> upload_concurrency;  // absent means adaptive
  uint64_t retrieval_timeout = 60;             // seconds
  bool no_adaptive = false;
  bool webbrowser_enhance_prompt = false;
  bool force_xdg_open = false;
  bool enable_memory_tools = true;
  bool enable_taste_tools = true;
  bool enable_task_tools = true;
  std::unordered_set<std::string> text_filenames;
  std::unordered_set<std::string> text_extensions;
  std::vector<std::string> exclude_patterns;

  // Normalises the base URL, then fails with "token cannot be empty" for an
  // empty token; resolves the container tag and switches from the environment.
  static Result<std::shared_ptr<const Config>> create(const std::string& base_url,
                                                      const std::string& token,
                                                      const ConfigOptions& options);
  // Settings for running enhance-prompt against an external model: empty base
  // URL and token, everything else from defaults and the environment.
  static std::shared_ptr<const Config> for_third_party_enhancer();
};

// The switch rule: unset or not valid UTF-8 means on; trimmed, case-insensitive
// "0", "off", "false", "disabled" mean off; anything else (even "") means on.
bool env_switch(const char* name);

// The base-URL normalisation: plain http only towards the local machine,
// everything else https; trailing "/" removed.
std::string normalize_base_url(const std::string& raw);

// base_url without trailing "/" followed by path (which begins with "/").
std::string join_url(const std::string& base_url, const std::string& path);

}  // namespace korvo
