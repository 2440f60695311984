// SPDX-License-Identifier: Apache-2.0
// Replacing a file so that readers see the whole old or the whole new content,
// and a modification-time probe. Windows: CreateFileW / FlushFileBuffers /
// MoveFileExW; POSIX: open / fsync / rename, then fsync of the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

__extension__ typedef unsigned __int128 Uint128;

// Writes `data` to `target` through a temporary file beside it:
//  1. creates the missing parent folders (ProtoError::Io on failure);
//  2. takes 16 bytes from the OS random source; if it has none, fails with
//     ProtoError::Crypto "csprng failed: {reason}" before any file is made;
//  3. creates ".{name}.{pid}.{8 hex digits}.tmp" in the target's folder
//     exclusively (an existing file of that name is an error and is left
//     alone), where {name} is the target's final component, or "file" when it
//     has none ("dir/", "..") or it is not valid Unicode;
//  4. writes all bytes, flushes them to disk and closes the file;
//  5. moves it over `target` with replace_file_atomic.
// When step 4 or 5 fails the temporary file is deleted and the error returned
// (file steps as ProtoError::Io with the OS code, step 5 as returned by
// replace_file_atomic); `target` keeps its old content or stays absent.
// POSIX creates the file with mode 0600 (owner only): what the library writes
// is the user's own data. Blocks the calling thread (rename pauses included);
// concurrent calls never share a temporary name, and the last rename wins.
[[nodiscard]] std::expected<void, ProtoError> atomic_write_file(const std::filesystem::path& target,
                                                               std::span<const std::uint8_t> data);

// Moves `source` over `destination` (replacing it) so that the new name is on
// disk when the call returns: Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING
// | MOVEFILE_WRITE_THROUGH; POSIX rename(2), then fsync of the destination's
// folder (best effort: the rename has happened by then). A refusal meaning
// "busy" (Windows ERROR_ACCESS_DENIED 5 / ERROR_SHARING_VIOLATION 32; POSIX
// EACCES, EPERM, EBUSY, ETXTBSY) is retried, up to 10 attempts, pausing
// 20, 40, ... 200 ms after each failed one (the tenth included: 1100 ms in
// all); any other error ends at once. Failure: ProtoError::Io carrying the
// last attempt's OS code. `source` is never deleted here.
[[nodiscard]] std::expected<void, ProtoError> replace_file_atomic(const std::filesystem::path& source,
                                                                 const std::filesystem::path& destination);

// Whether the OS code of a failed replace means "busy", the refusal that
// replace_file_atomic retries: the destination is held open or locked by
// another program (Windows ERROR_ACCESS_DENIED 5 / ERROR_SHARING_VIOLATION 32;
// POSIX EACCES, EPERM, EBUSY, ETXTBSY). Thread-safe.
[[nodiscard]] bool replace_error_is_busy(std::uint32_t code) noexcept;

// Nanoseconds from 1970-01-01 00:00:00 UTC to the last write of the file at
// `path` (symbolic links followed). Nothing when the file's metadata cannot
// be read or the time lies before 1970; the error itself is not reported.
[[nodiscard]] std::optional<Uint128> file_mtime_nanos(const std::filesystem::path& path);

}  // namespace korvane_proto::win_sec
