#include <windows.h>

#include "win32/file_io.hpp"
#include "win32/unique_handle_win.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path) {
  const UniqueHandle h(CreateFileW(to_wide_null(path).data(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const std::vector<wchar_t> wdir = to_wide_null(dir);
  DWORD attrs = GetFileAttributesW(wdir.data());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(IoError::os(ERROR_ALREADY_EXISTS));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path())
    KV_TRY_VOID(win32::create_directories(dir.parent_path()));
  if (!CreateDirectoryW(wdir.data(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(to_wide_null(path).data())) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return path_from_wide(to_wide_null(text).data()); }

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

}  // namespace korvane::installer::win32
