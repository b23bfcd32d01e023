/*
 * Locates, reads and creates the per-user token file of a local backend. user_config_dir and
 * local_token_path derive the path from the environment. read_token_file takes the first line;
 * read_private_token_file first requires a regular file with no group or other permission bits.
 * create_token_file writes a fresh random token, and falls back to the private reader when another
 * process created the file first.
 */
#include "base/local_backend.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/strings.h"

namespace korvo {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::filesystem::path> user_config_dir() {
  auto xdg = strings::get_env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead, so the result never depends
  // on the working directory.
  if (xdg && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
  auto home = strings::get_env("HOME");
  if (home && std::filesystem::path(*home).is_absolute())
    return std::filesystem::path(*home) / ".config";
  return fail("no configuration directory: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

Result<std::filesystem::path> local_token_path() {
  auto dir = user_config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "korvo-backend" / "token";
}

Result<std::string> read_token_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read token file " + path.string() + ": " + errno_text(errno));
  std::string line;
  // Only the first line counts; a file with no line ending still yields its whole content.
  std::getline(in, line);
  std::string token(strings::trim(line));
  if (token.empty()) return fail("token file " + path.string() + " is empty");
  return token;
}

Result<std::string> read_private_token_file(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows symbolic links, so the type and mode checked are those of the target.
  if (::stat(path.c_str(), &st) != 0)
    return fail("cannot read token file " + path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("token file " + path.string() + " is not a regular file");
  // 077 covers every read, write and execute bit for group and others: mode 0640 fails, 0600 or
  // 0400 passes.
  if ((st.st_mode & 077) != 0)
    return fail("token file " + path.string() +
                " can be read by other users; make it private with: chmod 600 " + path.string());
  return read_token_file(path);
}

Result<std::string> create_token_file(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  // Only the grandparent is created with default modes; the token's own directory is made next
  // with mkdir so it gets 0700, and an existing one keeps its mode.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec)
    return fail("cannot create directory " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create directory " + dir.string() + ": " + errno_text(errno));

  unsigned char bytes[32];
  // 32 random bytes, each written as two hex digits, give the 64-character token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("cannot make a random token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }

  // Written in full under a private name, then linked into place: a reader
  // never sees a half-written file, and link() fails when another process
  // was first.
  std::filesystem::path temp = path;
  // The process id in the temporary name keeps concurrent processes from writing into one file.
  temp += ".new." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create token file " + temp.string() + ": " + errno_text(errno));
  std::string content = token + "\n";
  bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved before close() can overwrite errno.
  int write_errno = errno;
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return fail("cannot write token file " + temp.string() + ": " + errno_text(write_errno));
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // EEXIST means another process linked first; its token is returned through the
    // permission-checking reader, and ours is dropped.
    if (link_errno == EEXIST) return read_private_token_file(path);
    return fail("cannot create token file " + path.string() + ": " + errno_text(link_errno));
  }
  return token;
}

}  // namespace korvo
