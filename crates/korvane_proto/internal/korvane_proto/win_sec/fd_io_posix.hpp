// SPDX-License-Identifier: Apache-2.0
// POSIX only: writing a whole buffer to a file descriptor, shared by the
// library's and the installer's atomic writers. Internal: not installed, and
// hidden in the shared library (the installer links its own copy, the
// korvane_proto_internal archive).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <korvane_proto/error.hpp>

#pragma GCC visibility push(hidden)

namespace korvane_proto::win_sec {

// Writes all of `data` to `fd`, continuing after short writes and EINTR.
// Failure: IoError with the errno of the write that failed; how much was
// written by then is unknown. Thread-safe as far as the descriptor is.
[[nodiscard]] std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> data);

}  // namespace korvane_proto::win_sec

#pragma GCC visibility pop
