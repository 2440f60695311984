// SPDX-License-Identifier: Apache-2.0
// POSIX backend of UpdaterLock: where its lock files live (for the backend
// and its tests).
#pragma once

#include <expected>
#include <string>

#include "win32/io_error.hpp"

namespace korvane::installer::win32::detail {

// The current user's lock folder, lock_file::default_folder(): the one
// NamedMutexGuard uses for the same names.
[[nodiscard]] std::string lock_folder_path();

// `dir` opened (O_DIRECTORY) after creating it 0700 if missing. Refused unless
// it is a real folder (not a symbolic link) owned by the effective user and
// not writable by group or others: kind Other "Lock folder {dir} is not
// private to the current user", or the OS error. The caller owns the descriptor.
[[nodiscard]] std::expected<int, IoError> open_lock_folder(const std::string& dir);

}  // namespace korvane::installer::win32::detail
