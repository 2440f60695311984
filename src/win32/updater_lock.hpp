// SPDX-License-Identifier: Apache-2.0
// Cross-process exclusive lock identified by a name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

// Owns one acquired named lock; move-only. Releasing (explicitly or by the
// destructor) gives the lock up exactly once. If the holding process dies, the
// next waiter takes the lock over. On Windows this is the named mutex itself
// (per logon session, "Local\" namespace; recursive on the owning thread, and
// it must be released on that thread). On POSIX it is an open-file-description
// lock on the name's lock file in the user's lock folder, the folder and file
// NamedMutexGuard uses (korvane_proto/win_sec/lock_file_posix.hpp states the
// rule: the user's private XDG_RUNTIME_DIR, else a folder under
// XDG_CACHE_HOME, HOME or the home the password database gives); a folder
// that is a link, not ours or writable by others is refused. It is not recursive there: a second acquire of a held
// name, even in the same process, waits like any other. The lock file is kept.
class UpdaterLock {
 public:
  // Waits up to `timeout_ms` (0: test without waiting). A time-out fails with
  // kind Other and "WaitForSingleObject failed: 0x00000102" on every platform;
  // other failures carry the OS error (POSIX: with the lock folder in the
  // text; a refused lock folder is kind Other naming it). Blocks the calling thread; no lock is left on failure.
  [[nodiscard]] static std::expected<UpdaterLock, IoError> acquire(std::string_view name,
                                                                  std::uint32_t timeout_ms);

  UpdaterLock(UpdaterLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  UpdaterLock& operator=(UpdaterLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  UpdaterLock(const UpdaterLock&) = delete;
  UpdaterLock& operator=(const UpdaterLock&) = delete;
  ~UpdaterLock() { release(); }

  void release() noexcept;

  // The file that backs the lock `name` where there is one (POSIX), for
  // cleaning up after tests; nullopt where the lock is a kernel object only.
  [[nodiscard]] static std::optional<std::filesystem::path> backing_file(std::string_view name);

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit UpdaterLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;  // HANDLE on Windows, file descriptor on POSIX
};

}  // namespace korvane::installer::win32
