// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>

#include <korvane_proto/result.hpp>

#include "tree_files.hpp"
#include "win32/io_error.hpp"

namespace korvane::publisher {
namespace {

namespace w32 = korvane::installer::win32;

std::string os_error(const std::filesystem::path& path, DWORD code) {
  return "io error: " + path.string() + ": " + w32::IoError::os(code).display();
}

// At most 1 GiB per call (a DWORD count); short writes go back to detail::write_all.
std::expected<std::size_t, std::string> write_some(const std::filesystem::path& path, HANDLE h,
                                                   std::span<const std::uint8_t> chunk) {
  const DWORD len = static_cast<DWORD>(std::min<std::size_t>(chunk.size(), 1u << 30));
  DWORD n = 0;
  if (!WriteFile(h, chunk.data(), len, &n, nullptr)) return std::unexpected(os_error(path, GetLastError()));
  return static_cast<std::size_t>(n);
}

// CREATE_NEW refuses any existing entry. Files get the folder's inherited
// access, which for a per-user folder is already owner-only.
std::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  auto r = detail::write_all(path, data, [&](std::span<const std::uint8_t> c) { return write_some(path, h, c); });
  if (r && !FlushFileBuffers(h)) r = std::unexpected(os_error(path, GetLastError()));
  CloseHandle(h);
  if (!r) DeleteFileW(path.c_str());
  return r;
}

}  // namespace

std::expected<detail::InputFile, std::string> detail::InputFile::open(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  InputFile file(path, reinterpret_cast<std::intptr_t>(h));
  if (GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(os_error(path, ERROR_INVALID_FUNCTION));
  return file;
}

std::expected<detail::InputFile, std::string> detail::InputFile::open_stream(const std::filesystem::path& path) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (path == "-") {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
      return std::unexpected(os_error(path, in == nullptr ? ERROR_INVALID_HANDLE : GetLastError()));
  } else {
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  }
  return InputFile(path, reinterpret_cast<std::intptr_t>(h));
}

// Files take the folder's inherited access; there are no mode bits to check.
std::optional<std::string> detail::InputFile::key_file_problem() const { return std::nullopt; }

// At most 1 GiB per call (a DWORD count). A pipe's writer closing is its end.
std::expected<std::size_t, std::string> detail::InputFile::read_some(std::span<std::uint8_t> into) {
  const DWORD len = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), into.data(), len, &n, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(os_error(path_, err));
  }
  return static_cast<std::size_t>(n);
}

detail::InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<void, std::string> detail::replace_with(const std::filesystem::path& tmp,
                                                     const std::filesystem::path& path) {
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return std::unexpected(os_error(path, err));
  }
  return {};
}

// An exclusive open is the lock; the system deletes the file when the last
// handle closes, also when the holder dies.
std::expected<std::optional<std::intptr_t>, std::string> detail::try_lock_file(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Held, being deleted by its last holder, or its folder gone with a refused publish: again.
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_PATH_NOT_FOUND)
      return std::nullopt;
    return std::unexpected(os_error(path, err));
  }
  return reinterpret_cast<std::intptr_t>(h);
}

void detail::unlock_file(const std::filesystem::path&, std::intptr_t handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

std::expected<void, std::string> create_private_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> data) {
  return create_exclusive(path, data);
}

std::expected<void, std::string> create_public_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> data) {
  return create_exclusive(path, data);
}

}  // namespace korvane::publisher
