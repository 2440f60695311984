#include <windows.h>

#include "korvane_proto/result.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"
#include "win32/file_io.hpp"
#include "win32/random.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {

namespace detail {

bool rename_error_is_busy(std::uint32_t code) {
  // What a target held open without delete sharing (the running launcher, a
  // scanner, an indexer) looks like to MoveFileExW.
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

}  // namespace detail

namespace {

std::expected<void, IoError> write_all(HANDLE h, std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxWrite = std::size_t{1} << 30;  // WriteFile takes a 32-bit length
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(data.size() < kMaxWrite ? data.size() : kMaxWrite);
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

  // random_16_bytes: BCryptGenRandom, or the clock and process id if it fails.
  const std::filesystem::path temp = detail::temporary_path(target, current_process_id(), random_16_bytes());
  const std::vector<wchar_t> wtemp = to_wide_null(temp);
  const std::vector<wchar_t> wtarget = to_wide_null(target);

  HANDLE h = CreateFileW(wtemp.data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  auto written = write_all(h, data);
  if (written && !FlushFileBuffers(h)) written = std::unexpected(IoError::last_os_error());
  CloseHandle(h);
  if (!written) return written;  // the temporary file is left for inspection

  auto renamed = detail::rename_with_retries([&]() -> std::expected<void, detail::RenameFailure> {
    if (MoveFileExW(wtemp.data(), wtarget.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const IoError e = IoError::last_os_error();
    return std::unexpected(detail::RenameFailure{e, detail::rename_error_is_busy(e.code)});
  });
  if (!renamed) {
    (void)DeleteFileW(wtemp.data());  // a failure to delete changes nothing for the caller
    return renamed;
  }
  return {};
}

}  // namespace korvane::installer::win32
