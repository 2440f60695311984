#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <chrono>
#include <string>

#include "korvane_proto/result.hpp"
#include "win32/atomic_write.hpp"
#include "win32/file_io.hpp"
#include "win32/wide.hpp"

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

namespace korvane::installer::win32 {

namespace {

// 16 bytes from the clock and process id, for when the system RNG refuses.
// They only need to differ between concurrent writers, not to be secret.
std::array<std::uint8_t, 16> clock_fallback_bytes(std::uint32_t pid) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A signed 64-bit nanosecond count: the high 64 bits of the 128-bit time are 0.
  const std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  const std::uint64_t lo = n ^ 0xA0761D6478BD642FULL;
  const std::uint64_t hi = 0 ^ static_cast<std::uint64_t>(pid);
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(lo >> (8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(hi >> (8 * i));
  }
  return out;
}

std::array<std::uint8_t, 16> random_suffix_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return clock_fallback_bytes(GetCurrentProcessId());
  return bytes;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool is_valid_unicode(std::wstring_view w) { return wide_lossy(w) == w; }

// "{name}.tmp.{pid}.{hex}" in the target's folder; "payload" stands in for a
// final component that is missing or not valid Unicode.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint32_t pid,
                                         const std::string& hex) {
  const std::filesystem::path file = target.filename();
  std::wstring name = L"payload";
  if (!file.empty() && file != L"." && file != L".." && is_valid_unicode(file.native())) name = file.native();
  name += L".tmp." + std::to_wstring(pid) + L".";
  name.append(hex.begin(), hex.end());
  std::filesystem::path temp = target;
  temp.replace_filename(name);
  return temp;
}

// Pause after failed rename attempt k (1-based): 50, 65, ... 185 ms.
DWORD rename_pause_ms(int attempt) { return static_cast<DWORD>(35 + 15 * attempt); }
constexpr int kRenameAttempts = 10;

std::expected<void, IoError> write_all(HANDLE h, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), want, &wrote, nullptr)) return std::unexpected(IoError::last_os_error());
    if (wrote == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    data = data.subspan(wrote);
  }
  return {};
}

}  // namespace

std::expected<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> data) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) KV_TRY_VOID(win32::create_directories(parent));

  const std::uint32_t pid = GetCurrentProcessId();
  const auto suffix = random_suffix_bytes();
  const std::filesystem::path temp = temporary_path_for(target, pid, hex_lower(suffix));
  const std::vector<wchar_t> wtemp = to_wide_null(temp);
  const std::vector<wchar_t> wtarget = to_wide_null(target);

  HANDLE h = CreateFileW(wtemp.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  auto written = write_all(h, data);
  if (written && !FlushFileBuffers(h)) written = std::unexpected(IoError::last_os_error());
  CloseHandle(h);
  if (!written) return written;  // the temporary file is left for inspection

  DWORD code = 0;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (MoveFileExW(wtemp.data(), wtarget.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    code = GetLastError();
    // Only "someone has the target open" is worth waiting out.
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    Sleep(rename_pause_ms(attempt));
  }
  DeleteFileW(wtemp.data());
  return std::unexpected(IoError::os(code));
}

}  // namespace korvane::installer::win32
