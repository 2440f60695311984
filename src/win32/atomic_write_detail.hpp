// SPDX-License-Identifier: Apache-2.0
// The parts of atomic_write_file: the portable algorithm (atomic_write.cpp)
// with its temporary-name rule and bounded rename retries, over the few
// primitives each backend supplies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include <korvane_proto/win_sec/atomic_write.hpp>

#include "win32/atomic_write.hpp"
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

// Whether a UTF-16 name is well-formed (surrogates only in pairs). Where
// wchar_t is 32 bits wide: no surrogate code points, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf16(std::wstring_view name);

// "{name}.tmp.{pid}.{hex of random}" beside `target`, where {name} is the
// target's final component, or "payload" when it has none ("dir/", ".", "..")
// or it is not valid Unicode. For "." and ".." the name goes inside the folder
// they name (the later rename onto a folder fails anyway).
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                                   const Random16& random);

// Whether `file` is a name temporary_path gives for a target named `name`.
[[nodiscard]] bool is_temporary_name_of(const std::filesystem::path& file, const std::filesystem::path& name);

// --- Backend primitives (atomic_write_posix.cpp / atomic_write_win.cpp) ---

// Creates or truncates `path`, writes all of `data`, applies `mode`, flushes
// it to disk and closes it. After a failure past the creation the file stays.
[[nodiscard]] std::expected<void, IoError> write_flushed(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> data, FileMode mode);

// One attempt to rename `from` over `to`, durable when it succeeds (Windows:
// MOVEFILE_WRITE_THROUGH; POSIX: the folder is synced too, and a failed sync
// is a failure that is not busy).
[[nodiscard]] std::expected<void, RenameFailure> rename_over(const std::filesystem::path& from,
                                                             const std::filesystem::path& to);

// Whether an OS error code of a failed rename means "busy"
// (POSIX: EACCES, EPERM, EBUSY, ETXTBSY; Windows: 5, 32): the library's rule
// for its own replaces, so both writers wait out the same refusals.
[[nodiscard]] inline bool rename_error_is_busy(std::uint32_t code) {
  return korvane_proto::win_sec::replace_error_is_busy(code);
}

}  // namespace korvane::installer::win32::detail
