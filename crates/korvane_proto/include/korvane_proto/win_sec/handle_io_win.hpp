// SPDX-License-Identifier: Apache-2.0
// Writing a whole buffer through one Windows handle, for the library and the
// programs built on it. Windows-only: implemented in handle_io_win.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

// Writes all of `data` to the file or pipe handle `handle` (a HANDLE), in
// pieces WriteFile takes. A failed WriteFile is IoError::os of its
// GetLastError; one that writes nothing is IoError::os(`no_progress`), the
// caller's choice of code. Blocks the calling thread.
[[nodiscard]] std::expected<void, IoError> write_all_to_handle(void* handle, std::span<const std::uint8_t> data,
                                                               std::uint32_t no_progress);

}  // namespace korvane_proto::win_sec
