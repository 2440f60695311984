#include <korvane_proto/win_sec/named_mutex.hpp>

#include <string>

#include <korvane_proto/win_sec/lock_file_posix.hpp>

namespace korvane_proto::win_sec {

std::expected<NamedMutexGuard, ProtoError> NamedMutexGuard::acquire(std::string_view name, std::uint32_t timeout_ms) {
  auto fd = lock_file::acquire(lock_file::default_folder(), name, timeout_ms);
  if (fd) return NamedMutexGuard(*fd);
  const lock_file::Failure& f = fd.error();
  switch (f.kind) {
    case lock_file::Failure::Kind::Timeout:
      return std::unexpected(ProtoError(ProtoError::LockTimeout{std::string(name)}));
    case lock_file::Failure::Kind::FolderNotPrivate:
      return std::unexpected(
          ProtoError(IoError::other("lock folder " + f.folder + " is not private to the current user")));
    case lock_file::Failure::Kind::Os:
      break;
  }
  return std::unexpected(ProtoError(IoError::os(static_cast<std::uint32_t>(f.code))));
}

void NamedMutexGuard::release() noexcept {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  lock_file::release(fd);
}

}  // namespace korvane_proto::win_sec
