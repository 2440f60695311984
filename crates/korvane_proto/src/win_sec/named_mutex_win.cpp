// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/named_mutex.hpp>

#include <windows.h>

#include <string>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {

std::expected<NamedMutexGuard, ProtoError> NamedMutexGuard::acquire(std::string_view name, std::uint32_t timeout_ms) {
  const std::vector<wchar_t> wname = to_wide_null(name);
  // Opens the mutex if it exists, creates it otherwise; which of the two
  // happened does not matter.
  HANDLE h = CreateMutexW(nullptr, FALSE, wname.data());
  if (h == nullptr) return std::unexpected(ProtoError(IoError::last_os_error()));

  const DWORD result = WaitForSingleObject(h, timeout_ms);
  // An abandoned mutex (its holder ended without releasing) is ours like a free one.
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return NamedMutexGuard(reinterpret_cast<std::intptr_t>(h));

  // Read before CloseHandle, which may overwrite it.
  const DWORD code = GetLastError();
  CloseHandle(h);
  if (result == WAIT_TIMEOUT) return std::unexpected(ProtoError(ProtoError::LockTimeout{std::string(name)}));
  return std::unexpected(ProtoError(IoError::os(code)));
}

void NamedMutexGuard::release() noexcept {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = kNone;
  // Results ignored: from a thread that does not own the mutex ReleaseMutex
  // fails, and the handle must be closed regardless.
  ReleaseMutex(h);
  CloseHandle(h);
}

}  // namespace korvane_proto::win_sec
