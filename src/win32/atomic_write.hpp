// Replace a file so that readers see the whole old or the whole new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

// Creates missing parent folders, writes `data` to "{name}.tmp.{pid}.{32 hex}"
// beside `target`, flushes it and renames it over `target`. A rename refused
// because the target is busy (access denied / sharing violation, or the POSIX
// equivalents EACCES, EPERM, EBUSY, ETXTBSY) is retried up to 10 attempts with
// pauses of 50, 65, ... 185 ms; other rename errors end at once. After a failed
// rename the temporary file is deleted; after a failed write or flush it is left
// in place. Errors are OS errors (GetLastError / errno). POSIX also syncs the
// folder after the rename (best effort). On any failure `target` keeps its old
// content (or stays absent).
// Blocks the calling thread; distinct calls never share a temporary name.
[[nodiscard]] std::expected<void, IoError> atomic_write_file(const std::filesystem::path& target,
                                                            std::span<const std::uint8_t> data);

}  // namespace korvane::installer::win32
