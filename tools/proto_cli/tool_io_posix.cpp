// SPDX-License-Identifier: Apache-2.0
#include "tool_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <unistd.h>

#include <korvane_proto/crypto/secret.hpp>

namespace korvane::proto_cli {
namespace {

namespace crypto = korvane_proto::crypto;

std::expected<std::string, ProtoError> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before the wiping calls, which could change errno.
      const ProtoError e(IoError::last_os_error());
      crypto::secure_wipe(buf, sizeof buf);
      crypto::wipe_string(out);
      return std::unexpected(e);
    }
    if (n == 0) break;
    crypto::append_wiping(out, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  crypto::secure_wipe(buf, sizeof buf);
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other write error drops the remaining output; the caller is not told.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<void, ProtoError> create_new_private_file(std::string_view path, std::span<const std::uint8_t> bytes) {
  const std::string p(path);
  // The mode applies from the moment the file exists, so there is no interval with wider access; a
  // umask can only take bits away.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(ProtoError(IoError::last_os_error()));
  std::size_t done = 0;
  int code = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // code keeps the first failure: no sync is tried after a failed write, and a close error counts
  // only if nothing failed earlier. Being a copy, it also survives the later calls that may
  // overwrite errno.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(p.c_str());
    return std::unexpected(ProtoError(IoError::os(static_cast<std::uint32_t>(code))));
  }
  return {};
}

std::expected<std::string, ProtoError> read_stdin() { return read_fd(STDIN_FILENO); }

void write_stdout(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void write_stderr_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_all(STDERR_FILENO, s);
}

std::optional<std::string> missing_protection_key() {
  std::string config;
  // As the library finds it: a relative XDG_CONFIG_HOME is ignored.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
    config = v;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    config = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  const std::string key = config + "/korvane/protect.key";
  struct stat st {};
  if (::lstat(key.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  return key;
}

}  // namespace korvane::proto_cli
