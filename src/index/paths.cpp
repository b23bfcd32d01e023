/*
 * Turns project and file paths into the forms the index uses. It detects whether the process runs
 * under WSL, rewrites Windows drive paths and WSL UNC paths to Linux paths, and computes a file's
 * path relative to the project root. It also finds or creates the private .korvod data folder.
 * Detection reads through a Probe, so the system sources can be swapped. relative_path tries a
 * cheap prefix check (plain_remainder) before comparing component by component, and
 * relative_path_view reuses that check to avoid a copy.
 */
#include "index/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "index/decode.h"

namespace korvo::index {
namespace {

constexpr std::string_view kLogTarget = "korvod::index::manager";

// Binary mode keeps every byte, CR included; nullopt when the file cannot be opened or a read
// error sets badbit.
std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The whole text is lowered first, so "Microsoft" and "WSL2" both match.
bool mentions_wsl(std::string_view text) {
  std::string lower = strings::to_lower(text);
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

// A variable counts when it is set to valid text (the empty value included).
bool env_is_set(const RuntimeEnv::Probe& probe, const char* name) {
  auto value = probe.get_env(name);
  return value && utf8::is_valid(*value);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Components of a path as std::path would see them: empty and "."
// components are dropped (a leading "." is kept, so "./a" and "a" differ as
// they do for the walker's paths), a leading "/" is a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = true;
  // The loop runs up to i == size so the text after the last '/' is seen. Example:
  // "/p/root//a/./b" gives "/", "p", "root", "a", "b".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // "." survives only as the very first piece of a relative path; once out holds anything, even
    // the leading "/", it is dropped.
    if (!c.empty() && !(c == "." && !(first && out.empty()))) out.push_back(c);
    if (!c.empty()) first = false;
    i = j + 1;
  }
  return out;
}

// Adds ".korvod/" to root/.gitignore unless an equal entry is there. A file that cannot be read or
// is not UTF-8 is left untouched, and so is one whose stat fails for any reason other than
// absence.
void register_in_gitignore(const std::string& root) {
  const std::string path = root + "/.gitignore";
  std::string content;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    auto read = read_whole_file(path.c_str());
    if (!read || !utf8::is_valid(*read)) return;
    content = std::move(*read);
  } else if (errno != ENOENT) {
    return;
  }

  // A line matches after dropping a trailing CR, blanks and any '#' comment, so "  .korvod   #
  // tool data" counts but "#.korvod" and ".korvod2" do not.
  for (std::string_view line : strings::split(content, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strings::trim(line);
    if (line.empty() || line.front() == '#') continue;
    line = strings::trim(line.substr(0, line.find('#')));
    if (line == ".korvod/" || line == ".korvod") return;
  }

  // Appending gives the same file as rewriting it whole, and a failure half
  // way cannot lose the lines already there.
  std::string addition;
  // "dist" becomes "dist\n.korvod/\n"; an empty or missing file gets only ".korvod/\n".
  if (!content.empty() && content.back() != '\n') addition += '\n';
  addition += ".korvod/\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  std::string error;
  if (fd < 0) {
    error = std::strerror(errno);
  } else {
    std::string_view rest = addition;
    // write may take fewer bytes than asked, so the loop advances past what was written and
    // retries on EINTR.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A close failure is reported only if no write error came first.
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  }
  if (!error.empty()) {
    log::logger(kLogTarget)->warn("Failed to update .gitignore: {}", error);
  }
}

}  // namespace

RuntimeEnv RuntimeEnv::detect() {
  // Built once, on the first call; the lambdas read the real /proc files and environment.
  static const Probe kSystem{
      [](const char* path) { return read_whole_file(path); },
      [](const char* name) { return strings::get_env(name); },
  };
  return detect(kSystem);
}

RuntimeEnv RuntimeEnv::detect(const Probe& probe) {
  // The first check that hits wins, in this order: /proc/version, WSL_INTEROP, WSL_DISTRO_NAME,
  // osrelease. With none of them readable the result is Native.
  if (auto version = probe.read_file("/proc/version"); version && mentions_wsl(*version)) {
    return Wsl;
  }
  if (env_is_set(probe, "WSL_INTEROP")) return Wsl;
  if (env_is_set(probe, "WSL_DISTRO_NAME")) return Wsl;
  auto release = probe.read_file("/proc/sys/kernel/osrelease");
  if (!release) return Native;
  return mentions_wsl(*release) ? Wsl : Native;
}

std::optional<std::string> win_to_wsl(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // Backslashes were already turned into '/', so "C:\Users" and "c:/Users" are treated alike. If
  // anything follows "X:", it must start with '/'.
  if (text.size() < 2 || text[1] != ':' || !is_ascii_letter(text[0])) return std::nullopt;
  std::string rest;
  if (text.size() > 2) {
    if (text[2] != '/') return std::nullopt;
    rest = text.substr(2);
  }
  char drive = text[0];
  // Only the letter is lowercased: "C:/work" gives "/mnt/c/work".
  if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive - 'A' + 'a');
  return "/mnt/" + std::string(1, drive) + rest;
}

std::optional<std::pair<std::string, std::string>> parse_wsl_unc(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string text(path);
  // Separators are made '\' so either style matches the prefixes, which are compared ignoring
  // ASCII case.
  for (char& c : text)
    if (c == '/') c = '\\';
  std::string_view rest;
  constexpr std::string_view kDollar = "\\\\wsl$\\";
  constexpr std::string_view kLocalhost = "\\\\wsl.localhost\\";
  if (text.size() >= kDollar.size() &&
      strings::iequals(std::string_view(text).substr(0, kDollar.size()), kDollar)) {
    rest = std::string_view(text).substr(kDollar.size());
  } else if (text.size() >= kLocalhost.size() &&
             strings::iequals(std::string_view(text).substr(0, kLocalhost.size()), kLocalhost)) {
    rest = std::string_view(text).substr(kLocalhost.size());
  } else {
    return std::nullopt;
  }
  // A distro with no path maps to "/"; an empty distro, as in "wsl$" followed by two separators,
  // gives nullopt.
  if (rest.empty()) return std::nullopt;
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return std::make_pair(std::string(rest), std::string("/"));
  if (sep == 0) return std::nullopt;
  std::string linux_path(rest.substr(sep));
  for (char& c : linux_path)
    if (c == '\\') c = '/';
  return std::make_pair(std::string(rest.substr(0, sep)), std::move(linux_path));
}

std::string normalize_path(std::string_view path, RuntimeEnv env) {
  if (env == RuntimeEnv::Wsl) {
    // The UNC form is tried first; the distro name is dropped.
    if (auto unc = parse_wsl_unc(path)) return unc->second;
    if (auto drive = win_to_wsl(path)) return *drive;
  }
  return std::string(path);
}

bool is_filesystem_root(const std::string& path) {
  struct stat st, root;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || ::stat("/", &root) != 0) return false;
  // stat follows links, so a link to "/" or "/tmp/.." has the same device and inode as "/".
  return st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

std::string get_korvod_dir(const std::string& project_root) {
  const std::string dir = project_root.empty() ? std::string(".korvod") : project_root + "/.korvod";
  auto lg = log::logger(kLogTarget);
  struct stat st;
  // lstat does not follow links, so any entry of that name, even a file or a link, is returned as
  // found, with nothing created or registered.
  if (::lstat(dir.c_str(), &st) == 0) {
    // Folders made before it was private: it holds the project's index and
    // request log, so only its owner may read it.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::chmod(dir.c_str(), 0700) != 0) {
      // Only a debug note: the folder stays usable with its old mode.
      lg->debug("Cannot make {} private: {}", dir, std::strerror(errno));
    }
    return dir;
  }
  // Nothing is ever written at the top of the file system (indexing it is
  // refused anyway).
  if (is_filesystem_root(project_root.empty() ? std::string(".") : project_root)) return dir;

  // mkdir of the last component decides who created it, so that two calls
  // racing for the same root register it in .gitignore only once. The mode
  // is exact whatever the umask: the folder is private to its owner.
  std::error_code ec;
  // Errors are ignored here; if the root cannot be made, the mkdir below fails and is logged.
  if (!project_root.empty()) std::filesystem::create_directories(project_root, ec);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Every mkdir failure returns before .gitignore is touched; EEXIST is not logged.
    if (errno != EEXIST) lg->warn("Failed to create .korvod directory: {}", std::strerror(errno));
    return dir;
  }
  ::chmod(dir.c_str(), 0700);  // in case the umask took away the owner's bits
  register_in_gitignore(project_root.empty() ? std::string(".") : project_root);
  return dir;
}

namespace {

// The usual case, a path built as root + "/" + plain components, without
// splitting either into components.
std::optional<std::string_view> plain_remainder(std::string_view file, std::string_view root) {
  // An empty or "." root goes to the component comparison, where "proj/x" under "./proj" fails.
  if (root.empty() || root == "." || !file.starts_with(root)) return std::nullopt;
  std::string_view rest = file.substr(root.size());
  // Without a trailing '/' on the root, a '/' must come next, so "/p/rootother/x" under "/p/root"
  // is refused. A file equal to the root gives "".
  if (root.back() != '/') {
    if (rest.empty()) return rest;
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
  }
  // Anything that components() would change falls back. Example: "/p/root//a/./b" under "/p/root/"
  // leaves "/a/./b".
  if (rest.empty() || rest.front() == '/' || rest.back() == '/' || rest == "." ||
      rest.starts_with("./") || rest.ends_with("/.") || rest.find("//") != std::string_view::npos ||
      rest.find("/./") != std::string_view::npos) {
    return std::nullopt;
  }
  return rest;
}

}  // namespace

std::optional<std::string> relative_path(std::string_view file_path,
                                         std::string_view project_root) {
  // The fast result still passes through lossy and the backslash swap, so "back\slash" gives
  // "back/slash".
  if (auto rest = plain_remainder(file_path, project_root)) {
    std::string text = utf8::lossy(*rest);
    for (char& c : text)
      if (c == '\\') c = '/';
    return text;
  }
  auto file = components(file_path);
  auto root = components(project_root);
  // The root must equal the file's leading components whole, so "/p/root/" under "/p/root" gives
  // "".
  if (root.size() > file.size()) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i)
    if (root[i] != file[i]) return std::nullopt;
  std::string rest;
  for (size_t i = root.size(); i < file.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += file[i];
  }
  std::string text = utf8::is_valid(rest) ? std::move(rest) : utf8::lossy(rest);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::optional<std::string_view> relative_path_view(std::string_view file_path,
                                                   std::string_view project_root,
                                                   std::string& scratch) {
  if (auto rest = plain_remainder(file_path, project_root)) {
    // A view into file_path is returned only when relative_path would give the same bytes.
    // Otherwise the text is rebuilt and stored in scratch, replacing its old content.
    if (rest->find('\\') == std::string_view::npos && utf8::is_valid(*rest)) return rest;
  }
  auto rel = relative_path(file_path, project_root);
  if (!rel) return std::nullopt;
  scratch = std::move(*rel);
  return std::string_view(scratch);
}

}  // namespace korvo::index
