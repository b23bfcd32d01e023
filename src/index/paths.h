// Project paths: WSL detection, Windows path normalisation, the per-project
// .korvod data directory and the project-relative path form (the key of a
// file in the index, the text the exclusion rules test, the blob path).
// Pure functions except RuntimeEnv::detect (reads /proc and the environment)
// and get_korvod_dir (may create a directory and append to .gitignore); all
// are safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::index {

// Where the process runs. Used like an enumeration (RuntimeEnv::Wsl,
// switch (env)), with detection as a static member.
class RuntimeEnv {
 public:
  enum Value : uint8_t { Wsl, Native };

  constexpr RuntimeEnv(Value value) : value_(value) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }   // NOLINT

  // The sources detection reads; replaceable in tests. read_file gives the
  // whole file or nullopt when it cannot be read; get_env gives the raw
  // value or nullopt when unset.
  struct Probe {
    std::function<std::optional<std::string>(const char* path)> read_file;
    std::function<std::optional<std::string>(const char* name)> get_env;
  };

  // Repeats every test on each call (no caching): /proc/version, WSL_INTEROP,
  // WSL_DISTRO_NAME, /proc/sys/kernel/osrelease.
  static RuntimeEnv detect();
  static RuntimeEnv detect(const Probe& probe);

 private:
  Value value_;
};

// "C:\Users\dev" -> "/mnt/c/Users/dev", "D:" -> "/mnt/d"; nullopt for
// anything that is not a drive path ("C:relative", "/home", "").
std::optional<std::string> win_to_wsl(std::string_view path);

// "\\wsl$\Ubuntu\home\dev" -> {"Ubuntu", "/home/dev"}; both separators and
// any ASCII case of the prefix are accepted. nullopt for anything else.
std::optional<std::pair<std::string, std::string>> parse_wsl_unc(std::string_view path);

// On Wsl: the Linux path of a WSL UNC path, else the WSL form of a drive
// path, else the text unchanged. On Native: always unchanged.
std::string normalize_path(std::string_view path, RuntimeEnv env);

// root/.korvod. Creates it (with parents; itself with mode 0700) when
// nothing of that name exists, and only then registers ".korvod/" in
// root/.gitignore. An existing folder of ours is made 0700 if it was not.
// Creates nothing at the file-system root. Failures are logged as warnings;
// the path is always returned.
std::string get_korvod_dir(const std::string& project_root);

// Whether `path` names the top of the file system ("/", "/..", "/tmp/..",
// a link to "/"): the same file as "/". False when it cannot be examined.
bool is_filesystem_root(const std::string& path);

// The path of `file_path` below `project_root`, compared whole component by
// component, as text: bytes that are not UTF-8 become U+FFFD, "\" becomes
// "/". Never begins with "/"; the root itself gives "". nullopt when the
// file does not lie under the root.
std::optional<std::string> relative_path(std::string_view file_path, std::string_view project_root);
// The same text without a copy where it can: a view into `file_path` when
// the path is the root plus plain components that need no change (the
// walk's paths), otherwise into `scratch`, which then holds relative_path's
// result. Valid while both live and are not changed.
std::optional<std::string_view> relative_path_view(std::string_view file_path,
                                                   std::string_view project_root,
                                                   std::string& scratch);

}  // namespace korvo::index
