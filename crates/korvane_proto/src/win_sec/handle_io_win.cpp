// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/handle_io_win.hpp>

#include <windows.h>

namespace korvane_proto::win_sec {

// Writes the whole span to a Win32 handle in pieces of at most 1 GiB, going on after short writes.
std::expected<void, IoError> write_all_to_handle(void* handle, std::span<const std::uint8_t> data,
                                                 std::uint32_t no_progress) {
  constexpr std::size_t kMaxWrite = std::size_t{1} << 30;  // WriteFile takes a 32-bit length
  while (!data.empty()) {
    // 2.5 GiB goes out as 1, 1 and 0.5 GiB if each write is complete.
    const DWORD want = static_cast<DWORD>(data.size() < kMaxWrite ? data.size() : kMaxWrite);
    DWORD wrote = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), data.data(), want, &wrote, nullptr))
      return std::unexpected(IoError::last_os_error());
    // Without this, a write that succeeds with zero bytes would repeat forever.
    if (wrote == 0) return std::unexpected(IoError::os(no_progress));
    data = data.subspan(wrote);
  }
  return {};
}

}  // namespace korvane_proto::win_sec
