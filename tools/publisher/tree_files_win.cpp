#include <windows.h>

#include <algorithm>

#include <korvane_proto/result.hpp>

#include "tree_files.hpp"
#include "win32/io_error.hpp"

namespace korvane::publisher {
namespace {

namespace w32 = korvane::installer::win32;

std::string os_error(const std::filesystem::path& path, DWORD code) {
  return path.string() + ": " + w32::IoError::os(code).display();
}

// Closes the handle on every path.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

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

// Hands everything to `sink`, refusing more than `limit` bytes. Public files
// only: the stack buffer is not wiped.
template <class Sink>
std::expected<void, std::string> read_into(const std::filesystem::path& path, std::uint64_t limit, Sink sink) {
  Handle f{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  std::uint8_t buf[65536];
  std::uint64_t total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return std::unexpected(os_error(path, GetLastError()));
    if (n == 0) return {};
    total += n;
    if (total > limit) return std::unexpected(path.string() + ": larger than " + std::to_string(limit) + " bytes");
    sink(std::span<const std::uint8_t>(buf, n));
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  std::vector<std::uint8_t> out;
  KV_TRY_VOID(read_into(path, max_bytes, [&](std::span<const std::uint8_t> c) { out.insert(out.end(), c.begin(), c.end()); }));
  return out;
}

// Read straight into the wiping container: a staging buffer would be one more
// copy of the seed to wipe.
std::expected<korvane_proto::crypto::SecretBytes, std::string> read_secret_file(const std::filesystem::path& path) {
  constexpr std::size_t kMax = 4096;
  Handle f{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  // One spare byte tells "exactly at the limit" from "over it".
  korvane_proto::crypto::SecretBytes buf(kMax + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf.data() + got, static_cast<DWORD>(buf.size() - got), &n, nullptr))
      return std::unexpected(os_error(path, GetLastError()));
    if (n == 0) break;
    got += n;
  }
  if (got > kMax) return std::unexpected(path.string() + ": too large for a key file");
  return korvane_proto::crypto::SecretBytes::copy_of(buf.span().first(got));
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

std::expected<void, std::string> create_private_file(const std::filesystem::path& path,
                                                     std::span<const std::uint8_t> data) {
  return create_exclusive(path, data);
}

std::expected<void, std::string> create_public_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> data) {
  return create_exclusive(path, data);
}

}  // namespace korvane::publisher
