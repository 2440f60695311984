// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/fd_io_posix.hpp>

#include <unistd.h>

#include <cerrno>

namespace korvane_proto::win_sec {

// Writes the whole span to a descriptor, going on after short writes and interrupted calls; empty
// data succeeds without a write.
std::expected<void, IoError> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Drops only what was accepted: 100 bytes with 60 written leaves 40.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace korvane_proto::win_sec
