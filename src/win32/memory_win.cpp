// SPDX-License-Identifier: Apache-2.0
#include "win32/memory.hpp"

namespace korvane::installer::win32 {

// Nothing here: the pages are mapped as they are first written.
void map_for_writing(std::uint8_t*, std::size_t) noexcept {}

}  // namespace korvane::installer::win32
