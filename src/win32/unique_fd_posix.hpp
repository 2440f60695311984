// SPDX-License-Identifier: Apache-2.0
// POSIX backends only: a file descriptor that is closed on every path.
#pragma once

#include <unistd.h>

#include "win32/unique_resource.hpp"

namespace korvane::installer::win32 {

struct FdTraits {
  using Value = int;
  static constexpr int none() noexcept { return -1; }
  static constexpr bool valid(int fd) noexcept { return fd >= 0; }
  static void close(int fd) noexcept { (void)::close(fd); }
};
using UniqueFd = UniqueResource<FdTraits>;

// Closes `fd` now and returns close()'s result (0, or -1 with errno set), for
// writers that must see a deferred write error. The descriptor is gone either
// way (no retry on EINTR).
[[nodiscard]] inline int close_reporting(UniqueFd& fd) noexcept { return fd ? ::close(fd.release()) : 0; }

}  // namespace korvane::installer::win32
