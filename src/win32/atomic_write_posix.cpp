#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "korvane_proto/result.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"
#include "win32/file_io.hpp"
#include "win32/random.hpp"

namespace korvane::installer::win32 {

namespace detail {

bool rename_error_is_busy(std::uint32_t code) {
  // What a target held open or locked by another program looks like here.
  return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY;
}

}  // namespace detail

namespace {

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the new directory entry durable. Best effort: the rename has already
// happened, and some file systems cannot sync a directory.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> data) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) KV_TRY_VOID(win32::create_directories(parent));

  const std::filesystem::path temp = detail::temporary_path(target, current_process_id(), random_16_bytes());

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  auto written = write_all(fd, data);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::last_os_error());
  // close() can report a deferred write error (NFS); no retry on EINTR, the
  // descriptor is gone either way.
  if (::close(fd) != 0 && written && errno != EINTR) written = std::unexpected(IoError::last_os_error());
  if (!written) return written;  // the temporary file is left for inspection

  auto renamed = detail::rename_with_retries([&]() -> std::expected<void, detail::RenameFailure> {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    const IoError e = IoError::last_os_error();
    return std::unexpected(detail::RenameFailure{e, detail::rename_error_is_busy(e.code)});
  });
  if (!renamed) {
    (void)::unlink(temp.c_str());
    return renamed;
  }
  sync_directory(parent);
  return {};
}

}  // namespace korvane::installer::win32
