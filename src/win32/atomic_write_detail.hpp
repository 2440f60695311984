// Building blocks of atomic_write_file that do not depend on the platform:
// the temporary-name rule and the bounded rename retries. The backends supply
// only the OS calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "win32/io_error.hpp"
#include "win32/random.hpp"

namespace korvane::installer::win32::detail {

// Rename attempts before giving up, and the pause after failed attempt k
// (1-based): 50, 65, ... 185 ms, 1175 ms in all.
inline constexpr int kRenameAttempts = 10;
[[nodiscard]] constexpr std::chrono::milliseconds rename_pause(int failed_attempt) {
  return std::chrono::milliseconds(35 + 15 * failed_attempt);
}

// One failed rename: its error, and whether the OS said the target is busy
// (held open by someone else), which is worth waiting out.
struct RenameFailure {
  IoError error;
  bool busy = false;
};

// Calls `attempt` until it succeeds, fails without `busy`, or has failed
// kRenameAttempts times. Every busy failure is followed by `pause`, the tenth
// included. Returns nothing or the error of the last attempt.
[[nodiscard]] std::expected<void, IoError> rename_with_retries(
    const std::function<std::expected<void, RenameFailure>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause = {});

// Whether a name is well-formed UTF-8 / UTF-16 (no overlong forms, no lone
// surrogates, nothing above U+10FFFF). The path's native form picks the overload.
[[nodiscard]] bool is_valid_unicode(std::string_view utf8);
[[nodiscard]] bool is_valid_unicode(std::wstring_view utf16);

// "{name}.tmp.{pid}.{hex of random}" beside `target`, where {name} is the
// target's final component, or "payload" when it has none ("dir/", ".", "..")
// or it is not valid Unicode. For "." and ".." the name goes inside the folder
// they name (the later rename onto a folder fails anyway).
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                                   const Random16& random);

// Backend: whether an OS error code of a failed rename means "busy"
// (POSIX: EACCES, EPERM, EBUSY, ETXTBSY; Windows: 5, 32).
[[nodiscard]] bool rename_error_is_busy(std::uint32_t code);

}  // namespace korvane::installer::win32::detail
