// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/lock_file_posix.hpp>

#include "win32/updater_lock.hpp"
#include "win32/updater_lock_detail_posix.hpp"

namespace korvane::installer::win32 {

namespace lock_file = korvane_proto::win_sec::lock_file;

namespace {

// The message a timed-out Windows wait produces, so callers see one text on
// every platform.
constexpr const char* kTimeoutText = "WaitForSingleObject failed: 0x00000102";

// Turns the lock library's failure into the installer's IoError. The first two kinds get fixed
// texts that callers and tests compare word for word, so a change here shows up there.
IoError to_io_error(const lock_file::Failure& f) {
  switch (f.kind) {
    case lock_file::Failure::Kind::Timeout:
      return IoError::other(kTimeoutText);
    case lock_file::Failure::Kind::FolderNotPrivate:
      return IoError::other("Lock folder " + f.folder + " is not private to the current user");
    // Leaves the switch for the shared return below, which keeps the operating system's error.
    case lock_file::Failure::Kind::Os:
      break;
  }
  return lock_file::os_error(f);
}

}  // namespace

namespace detail {

std::string lock_folder_path() { return lock_file::default_folder(); }

std::expected<int, IoError> open_lock_folder(const std::string& dir) {
  auto fd = lock_file::open_folder(dir);
  if (!fd) return std::unexpected(to_io_error(fd.error()));
  // The plain descriptor goes out without an owner, so the caller must close it.
  return *fd;
}

}  // namespace detail

std::expected<UpdaterLock, IoError> UpdaterLock::acquire(std::string_view name, std::uint32_t timeout_ms) {
  auto fd = lock_file::acquire(detail::lock_folder_path(), name, timeout_ms);
  if (!fd) return std::unexpected(to_io_error(fd.error()));
  // From here the lock object owns the descriptor, and its destructor gives it up.
  return UpdaterLock(*fd);
}

std::optional<std::filesystem::path> UpdaterLock::backing_file(std::string_view name) {
  return std::filesystem::path(detail::lock_folder_path()) / lock_file::file_name(name);
}

// Clears handle_ before giving the descriptor up, so a repeated call or the destructor returns at
// the first line.
void UpdaterLock::release() noexcept {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  lock_file::release(fd);
}

}  // namespace korvane::installer::win32
