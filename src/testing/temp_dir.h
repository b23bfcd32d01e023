// Shared by the tests of every folder (src/testing/ holds no production
// code). A fresh directory under the system's temporary directory, removed
// with everything in it when the object goes out of scope. Safe to use from
// any thread; each object is one directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvo {

class TempDir {
 public:
  // The directory is <tmp>/korvo-<tag>-XXXXXX, mode 0700. Throws when it
  // cannot be made: a test must not run in a directory it does not own.
  explicit TempDir(std::string_view tag = "test") {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("korvo-" + std::string(tag) + "-XXXXXX"))
            .string();
    if (!::mkdtemp(templ.data()))
      throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // Give back any permission a test took away, so that removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `rel` inside the directory, as text (it converts to a path
  // where one is wanted, and passes to the string_view interfaces as is).
  std::string operator/(std::string_view rel) const { return str() + "/" + std::string(rel); }

 private:
  std::filesystem::path path_;
};

}  // namespace korvo
