// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "key_file.hpp"

namespace korvane::signer {

// Opens a key file on POSIX, judges the open descriptor and, if it passes, reads it. Both
// functions that take a path send the descriptor through key_file_facts to key_file_problem, so
// the verdict is about the file that was opened, whatever the path names later. read_key_file goes
// on reading from that same descriptor, while key_file_refusal closes it and returns only the
// verdict.
KeyFileFacts key_file_facts(std::intptr_t handle) {
  KeyFileFacts f;
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) {
    f.not_regular = "not known to the system";
    return f;
  }
  if (S_ISFIFO(st.st_mode))
    f.not_regular = "a FIFO";
  else if (S_ISDIR(st.st_mode))
    f.not_regular = "a folder";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    f.not_regular = "a device";
  else if (S_ISSOCK(st.st_mode))
    f.not_regular = "a socket";
  else if (!S_ISREG(st.st_mode))
    f.not_regular = "not a file";
  // The mask drops the file-type bits of st_mode and keeps the permissions with setuid, setgid and
  // sticky.
  f.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  f.owner = static_cast<std::uint32_t>(st.st_uid);
  // The effective id, not the real one: under sudo the file must belong to root.
  f.user = static_cast<std::uint32_t>(::geteuid());
  return f;
}

std::expected<korvane_proto::crypto::SecretBytes, std::string> read_key_file(const std::filesystem::path& path,
                                                                             std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto why = key_file_problem(key_file_facts(fd), path.string())) return std::unexpected(path.string() + ": " + *why);
  // The extra byte tells a full file from an oversized one: with max_bytes 64, 64 bytes pass and a
  // 65th is refused without reading the rest.
  korvane_proto::crypto::SecretBytes buf(max_bytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  return korvane_proto::crypto::SecretBytes::copy_of(buf.span().first(got));
}

std::optional<std::string> key_file_refusal(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto why = key_file_problem(key_file_facts(fd), path.string());
  ::close(fd);
  return why;
}

}  // namespace korvane::signer
