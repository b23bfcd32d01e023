// Helpers for the index tests only: small file writers and a test Config
// (the temporary directory is the shared one of src/testing/).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.h"
#include "config/file_tables.h"
#include "testing/temp_dir.h"

namespace korvo::index::testing {

using korvo::TempDir;

// Writes `content` to root/rel, creating parent directories.
inline void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A Config with the built-in file tables and the given lines per blob.
inline std::shared_ptr<const Config> test_config(uint64_t max_lines = 800) {
  auto c = std::make_shared<Config>();
  c->base_url = "http://127.0.0.1:9";
  c->token = "test-token";
  c->max_lines_per_blob = max_lines;
  for (const auto& n : config::builtin_text_filenames()) c->text_filenames.insert(n);
  for (const auto& e : config::builtin_text_extensions()) c->text_extensions.insert(e);
  c->exclude_patterns = config::builtin_exclude_patterns();
  return c;
}

}  // namespace korvo::index::testing
