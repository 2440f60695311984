// SPDX-License-Identifier: Apache-2.0
// Windows primitives of atomic_write_file: CreateFileW/WriteFile/
// FlushFileBuffers and one MoveFileExW with write-through.
#include <windows.h>

#include <korvane_proto/result.hpp>

#include "win32/atomic_write_detail.hpp"
#include "win32/unique_handle_win.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32::detail {

namespace {

// Supplies the Windows steps under atomic_write_file. write_flushed creates the temporary file,
// lets write_all loop until the span is empty, and flushes before the handle closes; rename_over
// makes one move attempt and marks its error as busy or not for the retry loop. Each error is
// fetched right after the call that failed, before another call can overwrite it.
std::expected<void, IoError> write_all(HANDLE h, std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxWrite = std::size_t{1} << 30;  // WriteFile takes a 32-bit length
  while (!data.empty()) {
    // A buffer of 1.5 GiB goes out as 1 GiB and then 0.5 GiB.
    const DWORD want = static_cast<DWORD>(data.size() < kMaxWrite ? data.size() : kMaxWrite);
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), want, &wrote, nullptr)) return std::unexpected(IoError::last_os_error());
    // Success with no bytes written would leave `data` unchanged and the loop endless.
    if (wrote == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    data = data.subspan(wrote);
  }
  return {};
}

}  // namespace

// `mode` changes nothing here: the extension makes a file a program.
std::expected<void, IoError> write_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                           FileMode) {
  // CREATE_ALWAYS empties a file that already has this name.
  UniqueHandle h(CreateFileW(to_wide_null(path).data(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(IoError::last_os_error());
  KV_TRY_VOID(write_all(h.get(), data));
  if (!FlushFileBuffers(h.get())) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, RenameFailure> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(to_wide_null(from).data(), to_wide_null(to).data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  const IoError e = IoError::last_os_error();
  return std::unexpected(RenameFailure{e, rename_error_is_busy(e.code)});
}

}  // namespace korvane::installer::win32::detail
