// SPDX-License-Identifier: Apache-2.0
// Building blocks of the library's atomic_write_file and replace_file_atomic:
// the portable temporary-name rule, the rename retries and the write sequence
// (atomic_write.cpp), over the OS calls of atomic_write_{win,posix}.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include <korvane_proto/error.hpp>

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::win_sec::detail {

// Attempts before giving up, and the pause after failed attempt k (1-based):
// 20, 40, ... 200 ms, 1100 ms in all.
inline constexpr int kReplaceAttempts = 10;
[[nodiscard]] constexpr std::chrono::milliseconds replace_pause(int failed_attempt) {
  return std::chrono::milliseconds(20 * failed_attempt);
}

// One failed move: its OS error, and whether it means "busy" (worth waiting out).
struct MoveFailure {
  IoError error;
  bool busy = false;
};

// Calls `attempt` until it succeeds, fails without `busy`, or has failed
// kReplaceAttempts times; every busy failure is followed by `pause` (default:
// sleeping), the tenth included. Returns nothing or the last attempt's error.
[[nodiscard]] std::expected<void, ProtoError> replace_with_retries(
    const std::function<std::expected<void, MoveFailure>()>& attempt,
    const std::function<void(std::chrono::milliseconds)>& pause = {});

// ".{name}.{pid}.{hex of random[0..4)}.tmp" in the target's folder (the bare
// name when the target has no folder). {name} is the final component, or
// "file" when there is none ("", "dir/", ".", "..") or it is not valid Unicode.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target, std::uint32_t pid,
                                                   std::span<const std::uint8_t, 16> random);

// Fills the span or fails (the OS source: crypto::fill_random).
using RandomSource = std::function<std::expected<void, ProtoError>(std::span<std::uint8_t>)>;

// atomic_write_file with its random bytes from `random` (tests fix them).
[[nodiscard]] std::expected<void, ProtoError> atomic_write_file_with(const std::filesystem::path& target,
                                                                    std::span<const std::uint8_t> data,
                                                                    const RandomSource& random);

// --- Backend ---------------------------------------------------------------

[[nodiscard]] std::uint32_t current_process_id() noexcept;

// Creates `dir` and its missing ancestors; an existing folder is success.
[[nodiscard]] std::expected<void, IoError> make_directories(const std::filesystem::path& dir);

// Creates `path` exclusively (an existing entry of that name fails), writes all
// of `data`, flushes it to disk and closes it. `created` becomes true as soon
// as the file exists through this call, also when a later step fails.
[[nodiscard]] std::expected<void, IoError> write_new_file(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> data, bool& created);

// Deletes a file; a failure changes nothing for the caller and is ignored.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

}  // namespace korvane_proto::win_sec::detail
#pragma GCC visibility pop
