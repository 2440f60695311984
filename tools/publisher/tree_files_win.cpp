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

bool write_all(HANDLE h, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

// CREATE_NEW refuses any existing entry. Files get the folder's inherited
// access, which for a per-user folder is already owner-only.
std::expected<void, std::string> create_exclusive(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error(path, GetLastError()));
  bool ok = write_all(h, data) && FlushFileBuffers(h);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(path.c_str());
    return std::unexpected(os_error(path, err));
  }
  return {};
}

// Reads everything into `out` (growing it) up to `limit` bytes plus one.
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

std::expected<korvane_proto::crypto::SecretBytes, std::string> read_secret_file(const std::filesystem::path& path) {
  constexpr std::size_t kMax = 4096;
  korvane_proto::crypto::SecretBytes buf(kMax);
  std::size_t got = 0;
  auto r = read_into(path, kMax, [&](std::span<const std::uint8_t> c) {
    std::copy(c.begin(), c.end(), buf.data() + got);
    got += c.size();
  });
  if (!r) return std::unexpected(r.error().ends_with(" bytes") ? path.string() + ": too large for a key file" : r.error());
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
