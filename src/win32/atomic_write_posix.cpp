// SPDX-License-Identifier: Apache-2.0
// POSIX primitives of atomic_write_file: open/write/fsync, rename(2) and a
// sync of the folder that makes the new name durable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <korvane_proto/result.hpp>
#include <korvane_proto/win_sec/fd_io_posix.hpp>

#include "win32/atomic_write_detail.hpp"
#include "win32/unique_fd_posix.hpp"

namespace korvane::installer::win32::detail {

namespace {

// Execute permission for everyone who may read the file (umask respected).
std::expected<void, IoError> add_execute_permission(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  const mode_t exec = ((st.st_mode & S_IRUSR) ? S_IXUSR : 0) | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  if (::fchmod(fd, (st.st_mode & 07777) | exec) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Makes the renamed entry durable. A folder that cannot be synced at all
// (EINVAL from the file system) or not even opened for reading (EACCES: write
// and search rights suffice for the rename) is accepted, as there is nothing
// more to be had; any other failure means the new name may not survive a
// crash, and is reported.
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == EACCES) return {};
    return std::unexpected(IoError::last_os_error());
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

std::expected<void, IoError> write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                           FileMode mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::last_os_error());
  KV_TRY_VOID(korvane_proto::win_sec::write_all_fd(fd.get(), data));
  if (mode == FileMode::Executable) KV_TRY_VOID(add_execute_permission(fd.get()));
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last_os_error());
  // close() can report a deferred write error (NFS).
  if (close_reporting(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, RenameFailure> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const IoError e = IoError::last_os_error();
    return std::unexpected(RenameFailure{e, rename_error_is_busy(e.code)});
  }
  // The rename has happened: a failed sync is not worth another attempt.
  if (auto synced = sync_directory(to.parent_path()); !synced) return std::unexpected(RenameFailure{synced.error()});
  return {};
}

}  // namespace korvane::installer::win32::detail
