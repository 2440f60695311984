#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

std::string os_error(const std::filesystem::path& path, int err) { return path.string() + ": " + std::strerror(err); }

// Retries interruptions; short writes go back to detail::write_all.
std::expected<std::size_t, std::string> write_some(const std::filesystem::path& path, int fd,
                                                   std::span<const std::uint8_t> chunk) {
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(path, errno));
  }
}

std::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data, mode_t mode) {
  // O_EXCL with O_NOFOLLOW: an existing entry, even a dangling link, is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  // The umask may have narrowed the mode; the owner-only case must stay exact.
  std::expected<void, std::string> r;
  if (::fchmod(fd, mode) != 0) r = std::unexpected(os_error(path, errno));
  if (r) r = detail::write_all(path, data, [&](std::span<const std::uint8_t> c) { return write_some(path, fd, c); });
  if (r && ::fsync(fd) != 0) r = std::unexpected(os_error(path, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(os_error(path, errno));
  if (!r) ::unlink(path.c_str());
  return r;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) {
      ::close(fd);
      return std::unexpected(path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::expected<korvane_proto::crypto::SecretBytes, std::string> read_secret_file(const std::filesystem::path& path) {
  constexpr std::size_t kMax = 4096;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  // One spare byte tells "exactly at the limit" from "over it".
  korvane_proto::crypto::SecretBytes buf(kMax + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMax) return std::unexpected(path.string() + ": too large for a key file");
  return korvane_proto::crypto::SecretBytes::copy_of(buf.span().first(got));
}

std::expected<void, std::string> detail::replace_with(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(path, err));
  }
  // Make the rename itself durable.
  if (int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> create_private_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> data) {
  return create_exclusive(path, data, 0600);
}

std::expected<void, std::string> create_public_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> data) {
  return create_exclusive(path, data, 0644);
}

}  // namespace korvane::publisher
