// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/files.hpp>

#include <windows.h>

#include <vector>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {

// Reads whole files through Win32 handles into a wiping container, wiping the stack buffer on
// success and on read errors. Also recognises missing files by error code and converts paths
// between UTF-8 and the wide form Windows uses.
std::expected<crypto::SecretBytes, ProtoError> read_file_bytes(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(to_wide_null(path).data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ProtoError(IoError::last_os_error()));
  std::vector<std::uint8_t, crypto::WipingAllocator<std::uint8_t>> content;
  std::uint8_t chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      // Taken before CloseHandle, which may replace the thread's last error.
      const IoError e = IoError::last_os_error();
      crypto::secure_wipe(chunk, sizeof chunk);
      CloseHandle(h);
      return std::unexpected(ProtoError(e));
    }
    // At the end of a file ReadFile succeeds with a count of zero.
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  crypto::secure_wipe(chunk, sizeof chunk);
  CloseHandle(h);
  return crypto::SecretBytes::copy_of(content);
}

// Windows has separate codes for a missing file and a missing folder on the way; both count.
bool is_not_found(const ProtoError& error) noexcept {
  const auto* io = error.get<ProtoError::Io>();
  return io != nullptr && io->error.kind == IoError::Kind::Os &&
         (io->error.code == ERROR_FILE_NOT_FOUND || io->error.code == ERROR_PATH_NOT_FOUND);
}

// The temporary wide buffer lives until the conversion returns.
std::filesystem::path path_from_utf8(std::string_view text) { return path_from_wide(to_wide_null(text).data()); }

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

}  // namespace korvane_proto::win_sec
