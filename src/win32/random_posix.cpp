// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include "win32/random.hpp"

namespace korvane::installer::win32 {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace korvane::installer::win32
