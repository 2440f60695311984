// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <korvane_proto/win_sec/atomic_write.hpp>
#include <korvane_proto/win_sec/handle_io_win.hpp>
#include <korvane_proto/win_sec/wide.hpp>

#include "win_sec/atomic_write_detail.hpp"

namespace korvane_proto::win_sec {
namespace detail {

// Carries out the Windows steps of an atomic replacement: making the folder chain, writing and
// flushing a new file, and moving it over the destination with retries. It also reads modification
// times. Paths are turned into NUL-terminated wide strings before each system call, and errors are
// taken from the thread's last error right after the call that failed, before another call can
// change it.
std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::expected<void, IoError> make_directories(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, meaning the current folder, so there is nothing to make.
  if (dir.empty()) return {};
  const std::vector<wchar_t> wdir = to_wide_null(dir);
  const DWORD attrs = GetFileAttributesW(wdir.data());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(IoError::os(ERROR_ALREADY_EXISTS));  // a file stands where the folder belongs
  }
  // Climbs until an existing folder or the root is reached, then creates on the way back. With
  // only a present, a\b\c makes b and then c.
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path()) {
    if (auto up = make_directories(dir.parent_path()); !up) return up;
  }
  // Another process may create the folder after the attribute check, so "already exists" counts as
  // success.
  if (!CreateDirectoryW(wdir.data(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// Leaves a partly written file in place on failure. The caller learns from created whether the
// file is its own to delete; it stays untouched when the name was already taken.
std::expected<void, IoError> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                            bool& created) {
  const std::vector<wchar_t> wpath = to_wide_null(path);
  HANDLE h = CreateFileW(wpath.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  created = true;
  auto written = write_all_to_handle(h, data, ERROR_WRITE_FAULT);
  // Flushed before closing, so the bytes are on disk before a rename can publish them.
  if (written && !FlushFileBuffers(h)) written = std::unexpected(IoError::last_os_error());
  CloseHandle(h);
  return written;
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
  try {
    (void)DeleteFileW(to_wide_null(path).data());
  } catch (...) {
    // Out of memory for the name: the file stays, as for any failed delete.
  }
}

}  // namespace detail

// Decides between another attempt and giving up at once. A lasting refusal with one of these codes
// goes through the whole retry schedule.
bool replace_error_is_busy(std::uint32_t code) noexcept {
  // What a destination held open without delete sharing (a running program,
  // a scanner, an indexer) looks like to MoveFileExW.
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

std::expected<void, ProtoError> replace_file_atomic(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination) {
  // Converted once, outside the lambda, so every attempt reuses the same buffers.
  const std::vector<wchar_t> wsource = to_wide_null(source);
  const std::vector<wchar_t> wdestination = to_wide_null(destination);
  return detail::replace_with_retries([&]() -> std::expected<void, detail::MoveFailure> {
    if (MoveFileExW(wsource.data(), wdestination.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    IoError e = IoError::last_os_error();
    const bool busy = replace_error_is_busy(e.code);
    return std::unexpected(detail::MoveFailure{std::move(e), busy});
  });
}

std::optional<Uint128> file_mtime_nanos(const std::filesystem::path& path) {
  // Opening (rather than GetFileAttributesExW) follows symbolic links; backup
  // semantics lets the same call open folders.
  HANDLE h = CreateFileW(to_wide_null(path).data(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME written{};
  const BOOL ok = GetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // 100 ns ticks since 1601-01-01; 1970-01-01 is 11644473600 s later.
  constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;
  const std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  // Earlier times would wrap around in the unsigned subtraction below.
  if (ticks < kUnixEpochTicks) return std::nullopt;
  // Widened before multiplying, since a late FILETIME times 100 overflows 64 bits. One second past
  // 1970 is 10000000 ticks, giving 1000000000 ns.
  return static_cast<Uint128>(ticks - kUnixEpochTicks) * 100u;
}

}  // namespace korvane_proto::win_sec
