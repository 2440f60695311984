// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <korvane_proto/win_sec/atomic_write.hpp>
#include <korvane_proto/win_sec/fd_io_posix.hpp>

#include "win_sec/atomic_write_detail.hpp"

namespace korvane_proto::win_sec {

namespace detail {
namespace {

// Makes the new directory entry durable, as MOVEFILE_WRITE_THROUGH does.
// Best effort: the rename has happened, and some file systems cannot sync a
// folder.
void sync_directory(const std::filesystem::path& dir) noexcept {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::expected<void, IoError> make_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  if (errno == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto up = make_directories(dir.parent_path()); !up) return up;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
  }
  const IoError failed = IoError::last_os_error();
  struct stat st{};
  // An existing folder (or a link to one) is what was asked for.
  if (failed.code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(failed);
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                            bool& created) {
  // O_EXCL also refuses a symbolic link standing at the name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  created = true;
  auto written = write_all_fd(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::last_os_error());
  // close() can report a deferred write error (NFS); no retry on EINTR, the
  // descriptor is gone either way.
  if (::close(fd) != 0 && written && errno != EINTR) written = std::unexpected(IoError::last_os_error());
  return written;
}

void remove_file_quietly(const std::filesystem::path& path) noexcept { (void)::unlink(path.c_str()); }

}  // namespace detail

bool replace_error_is_busy(std::uint32_t code) noexcept {
  // What a destination held or locked by another program can look like here.
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

std::expected<void, ProtoError> replace_file_atomic(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination) {
  auto moved = detail::replace_with_retries([&]() -> std::expected<void, detail::MoveFailure> {
    if (::rename(source.c_str(), destination.c_str()) == 0) return {};
    IoError e = IoError::last_os_error();
    const bool busy = replace_error_is_busy(e.code);
    return std::unexpected(detail::MoveFailure{std::move(e), busy});
  });
  if (!moved) return moved;
  detail::sync_directory(destination.parent_path());
  return {};
}

std::optional<Uint128> file_mtime_nanos(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<Uint128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<Uint128>(st.st_mtim.tv_nsec);
}

}  // namespace korvane_proto::win_sec
