// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "win32/file_io.hpp"
#include "win32/unique_handle_win.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path,
                                                                  TrailingDigest* digest) {
  const UniqueHandle h(CreateFileW(to_wide_null(path).data(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(IoError::last_os_error());
  // Sized once from the metadata; a file that changes meanwhile is read to
  // its end all the same.
  LARGE_INTEGER size{};
  std::size_t expected = 0;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) expected = static_cast<std::size_t>(size.QuadPart);
  std::vector<std::uint8_t> out;
  std::size_t have = 0;
  // Before `out` goes (an error, or a move that may reallocate): the digest
  // reads the bytes in place until it has caught up.
  const SettleOnExit settle{digest};
  try {
    out.resize(expected);
    std::uint8_t more[65536];
    for (;;) {
      // Into the sized buffer while it has room; past it (the file grew),
      // through a small one, so that the end is found without growing.
      const bool room = have < out.size();
      const std::size_t step = digest != nullptr ? kDigestReadStep : std::size_t{DWORD{1} << 30};
      std::uint8_t* into = room ? out.data() + have : more;
      const DWORD want = room ? static_cast<DWORD>(std::min(out.size() - have, step)) : static_cast<DWORD>(sizeof more);
      DWORD n = 0;
      if (!ReadFile(h.get(), into, want, &n, nullptr)) return std::unexpected(IoError::last_os_error());
      if (n == 0) break;
      if (digest != nullptr) {
        // The sized buffer stays put; the small one is reused at once.
        if (room)
          digest->append({into, n});
        else
          digest->append_now({into, n});
      }
      if (!room) out.insert(out.end(), more, more + n);
      have += n;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
  } catch (const std::length_error&) {
    return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
  }
  out.resize(have);
  return out;
}

std::expected<void, IoError> read_file_pieces(const std::filesystem::path& path, std::size_t piece_size,
                                              const std::function<void(std::span<const std::uint8_t>)>& consume) {
  const UniqueHandle h(CreateFileW(to_wide_null(path).data(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> piece;
  try {
    // A size of 0 becomes 1, because a zero-byte read would look like the end of the file. The
    // upper bound keeps the cast to DWORD exact.
    piece.resize(std::clamp<std::size_t>(piece_size, 1, DWORD{1} << 30));
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
  }
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), piece.data(), static_cast<DWORD>(piece.size()), &n, nullptr))
      return std::unexpected(IoError::last_os_error());
    if (n == 0) return {};
    // The span is valid only during this call; the next read overwrites the buffer, so a consumer
    // that keeps data must copy it.
    consume(std::span<const std::uint8_t>(piece.data(), n));
  }
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const std::vector<wchar_t> wdir = to_wide_null(dir);
  DWORD attrs = GetFileAttributesW(wdir.data());
  // Attributes that cannot be read count as a missing folder, and the creation below then reports
  // the real error.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(IoError::os(ERROR_ALREADY_EXISTS));
  }
  // CreateDirectoryW makes only the last component, so ancestors come first. For C:\a\b the
  // recursion handles C:\a and stops there, as its parent is the root.
  if (dir.has_parent_path() && dir.parent_path() != dir && dir.parent_path() != dir.root_path())
    KV_TRY_VOID(win32::create_directories(dir.parent_path()));
  // Another process may create the folder after the attribute check, so already existing is not a
  // failure here.
  if (!CreateDirectoryW(wdir.data(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(to_wide_null(path).data())) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return path_from_wide(to_wide_null(text).data()); }

// Converts from the native UTF-16 directly; path.string() would go through a narrow code page that
// may not hold every character.
std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

}  // namespace korvane::installer::win32
