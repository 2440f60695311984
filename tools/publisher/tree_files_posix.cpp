// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <korvane_proto/result.hpp>

#include "key_file.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

std::string os_error(const std::filesystem::path& path, int err) {
  return "io error: " + path.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// Retries interruptions; short writes go back to detail::write_all.
std::expected<std::size_t, std::string> write_some(const std::filesystem::path& path, int fd,
                                                   std::span<const std::uint8_t> chunk) {
  for (;;) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(path, errno));
  }
}

// r keeps the first error: each later step runs only while it is clear, but the descriptor is
// closed either way. A refused open returns before unlink, so an entry that was already there is
// not removed.
std::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data, mode_t mode) {
  // O_EXCL with O_NOFOLLOW: an existing entry, even a dangling link, is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  // The umask may have narrowed the mode; the owner-only case must stay exact.
  std::expected<void, std::string> r;
  // With a umask of 077, for example, open turns 0644 into 0600 and this restores 0644.
  if (::fchmod(fd, mode) != 0) r = std::unexpected(os_error(path, errno));
  if (r) r = detail::write_all(path, data, [&](std::span<const std::uint8_t> c) { return write_some(path, fd, c); });
  // The data is flushed before success is reported, since write_atomically renames the file next.
  if (r && ::fsync(fd) != 0) r = std::unexpected(os_error(path, errno));
  if (::close(fd) != 0 && r) r = std::unexpected(os_error(path, errno));
  if (!r) ::unlink(path.c_str());
  return r;
}

// Opened with O_NONBLOCK, so that a FIFO without a writer does not hang the
// open; reads block again afterwards.
std::expected<int, std::string> open_without_waiting(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(path, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// "/dev/fd/N" or "/proc/self/fd/N": a descriptor this process already holds.
bool handed_pipe(const std::filesystem::path& path) {
  const std::string p = path.string();
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"})
    if (p.starts_with(prefix) && p.size() > prefix.size() &&
        p.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      return true;
  return false;
}

}  // namespace

std::expected<detail::InputFile, std::string> detail::InputFile::open(const std::filesystem::path& path) {
  KV_TRY(const int fd, open_without_waiting(path));
  InputFile file(path, fd);
  if (auto kind = signer::key_file_facts(fd).not_regular; !kind.empty())
    return std::unexpected(path.string() + ": not a regular file (" + kind + ")");
  return file;
}

std::expected<detail::InputFile, std::string> detail::InputFile::open_stream(const std::filesystem::path& path) {
  if (path == "-") {
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(path, errno));
    return InputFile(path, fd);
  }
  KV_TRY(const int fd, open_without_waiting(path));
  InputFile file(path, fd);
  // A pipe the tool was handed (process substitution) is the operator's own;
  // a named FIFO or a device anyone may have put there is not.
  const std::string kind = signer::key_file_facts(fd).not_regular;
  if (!kind.empty() && !(kind == "a FIFO" && handed_pipe(path)))
    return std::unexpected(path.string() + ": not a regular file (" + kind + ")");
  return file;
}

std::optional<std::string> detail::InputFile::key_file_problem() const {
  const signer::KeyFileFacts facts = signer::key_file_facts(handle_);
  if (!facts.not_regular.empty()) return std::nullopt;
  return signer::key_file_problem(facts, path_.string());
}

std::expected<std::size_t, std::string> detail::InputFile::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(path_, errno));
  }
}

detail::InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<void, std::string> detail::replace_with(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, as unlink may overwrite errno.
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

std::expected<std::optional<std::intptr_t>, std::string> detail::try_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;  // its folder went with a refused publish: again
    return std::unexpected(os_error(path, errno));
  }
  // LOCK_NB returns at once; waiting and the time limit are left to TreeLock::acquire.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EINTR) return std::nullopt;
    return std::unexpected(os_error(path, err));
  }
  // The holder before us may have removed the file after we opened it: the
  // lock only counts on the file that is at the path now.
  struct stat held {}, now {};
  // Say B opens the file while A holds it, A unlinks and closes it, and C creates a new one: B's
  // lock on the old file and C's on the new would both succeed. Comparing device and inode sends B
  // back to try again, and so does a name that is gone.
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0 || held.st_dev != now.st_dev ||
      held.st_ino != now.st_ino) {
    ::close(fd);
    return std::nullopt;
  }
  // The open descriptor carries the lock, so it must stay open until unlock_file.
  return static_cast<std::intptr_t>(fd);
}

void detail::unlock_file(const std::filesystem::path& path, std::intptr_t handle) {
  // Removed while still held, so that no one locks a file that is going away.
  ::unlink(path.c_str());
  ::close(static_cast<int>(handle));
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
