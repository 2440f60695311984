// SPDX-License-Identifier: Apache-2.0
// A cross-process exclusive lock identified by a name, for the programs that
// share the library.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

// Owns one acquired named lock; move-only, made only by acquire. Releasing
// (explicitly or by the destructor) gives it up exactly once.
//
// Windows: the named mutex itself (CreateMutexW, then WaitForSingleObject),
// so it excludes every holder of the same name in the logon session ("Local\"
// names), the installer's UpdaterLock included. It is owned by the acquiring
// thread, recursive on that thread, and must be released there. A holder
// that ends without releasing leaves it abandoned, and the next waiter owns it.
// POSIX: a lock file (an open-file-description lock) in the user's lock
// folder, the first of "$XDG_RUNTIME_DIR/korvane" (the user's private runtime
// folder), "$XDG_CACHE_HOME/korvane/locks", "$HOME/.cache/korvane/locks" and
// "{home in the password database}/.cache/korvane/locks" that nobody but the
// user can prepare or change; the same file the installer's UpdaterLock takes
// for the same name (processes meet there when they agree on those
// variables, as those of one session do). Recursive on the
// owning thread as on Windows: the process counts that thread's guards of a
// name and unlocks the file with the last of them; another thread of the
// process waits like another process. A holder that dies loses the lock to
// the next waiter.
class NamedMutexGuard {
 public:
  // Waits up to `timeout_ms` (0: test without waiting). Still held by someone
  // else then: ProtoError::LockTimeout with `name` ("lock timeout: {name}").
  // Other failures are ProtoError::Io: Windows with the GetLastError of the
  // failed CreateMutexW or wait; POSIX with the errno and the folder ("lock
  // folder {path}: {system text} (os error {errno})"), or a lock folder that
  // others could tamper with ("lock folder {path} is not private to the
  // current user"). No handle or descriptor stays open on failure. Blocks
  // the calling thread.
  [[nodiscard]] static std::expected<NamedMutexGuard, ProtoError> acquire(std::string_view name,
                                                                         std::uint32_t timeout_ms);

  NamedMutexGuard(NamedMutexGuard&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  NamedMutexGuard& operator=(NamedMutexGuard&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  NamedMutexGuard(const NamedMutexGuard&) = delete;
  NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
  ~NamedMutexGuard() { release(); }

  // Gives the lock up (Windows: ReleaseMutex, then CloseHandle, results
  // ignored); later calls and the destructor do nothing.
  void release() noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit NamedMutexGuard(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;  // HANDLE on Windows, file descriptor on POSIX
};

}  // namespace korvane_proto::win_sec
