// SPDX-License-Identifier: Apache-2.0
// Replace a file so that readers see the whole old or the whole new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

// What the written file is for. Executable: on POSIX the temporary file gets
// execute permission wherever it has read permission before it is renamed, so
// the target is never a program that cannot start; on Windows (where the
// extension decides) it changes nothing.
enum class FileMode { Regular, Executable };

// Creates missing parent folders, writes `data` to "{name}.tmp.{pid}.{32 hex}"
// beside `target`, flushes it and renames it over `target`. A rename refused
// because the target is busy (access denied / sharing violation, or the POSIX
// equivalents EACCES, EPERM, EBUSY, ETXTBSY) is retried up to 10 attempts with
// pauses of 50, 65, ... 185 ms; other rename errors end at once. After a failed
// rename the temporary file is deleted; after a failed write or flush it is left
// in place. Errors are OS errors (GetLastError / errno). POSIX also syncs the
// folder after the rename: a failed sync fails the call although the target
// already holds the new content (a folder that cannot be synced at all, EINVAL,
// is accepted). Until the rename `target` keeps its old content (or stays
// absent). Blocks the calling thread; distinct calls never share a temporary name.
[[nodiscard]] std::expected<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                                            std::span<const std::uint8_t> data,
                                                            FileMode mode = FileMode::Regular);

// Deletes the temporary files that killed writers left beside `target`:
// regular files named "{name}.tmp.{pid}.{32 hex}" after its final component.
// Only sound while no other writer of `target` can be running (the caller
// holds the lock that serialises them). Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace korvane::installer::win32
