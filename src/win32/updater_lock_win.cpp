// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <cstdio>

#include "win32/updater_lock.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::expected<UpdaterLock, IoError> UpdaterLock::acquire(std::string_view name, std::uint32_t timeout_ms) {
  const std::vector<wchar_t> wname = to_wide_null(name);
  // Opens the mutex if it exists, creates it otherwise; which of the two
  // happened does not matter.
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.data());
  if (h == nullptr) return std::unexpected(IoError::last_os_error());

  const DWORD result = WaitForSingleObject(h, timeout_ms);
  // An abandoned mutex (holder died without releasing) is now ours like a free one.
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return UpdaterLock(reinterpret_cast<std::intptr_t>(h));

  CloseHandle(h);
  char text[64];
  std::snprintf(text, sizeof text, "WaitForSingleObject failed: 0x%08lx", static_cast<unsigned long>(result));
  return std::unexpected(IoError::other(text));
}

// A named mutex lives in the kernel only.
std::optional<std::filesystem::path> UpdaterLock::backing_file(std::string_view) { return std::nullopt; }

void UpdaterLock::release() noexcept {
  if (handle_ == kNone) return;
  // Results ignored: from a thread that does not own the mutex ReleaseMutex
  // fails, and the handle must be closed regardless.
  ReleaseMutex(as_handle(handle_));
  CloseHandle(as_handle(handle_));
  handle_ = kNone;
}

}  // namespace korvane::installer::win32
