// SPDX-License-Identifier: Apache-2.0
// Preparing large buffers before they are filled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::installer::win32 {

// Has the system map the pages of `size` bytes at `begin` (memory the caller
// owns, such as a vector's reserved capacity) in one call, ready for
// writing: for large buffers, page faults taken one at a time cost more than
// the writes that fill them. The contents are unchanged. Best effort (a
// system that offers no such call does nothing); thread-safe.
void map_for_writing(std::uint8_t* begin, std::size_t size) noexcept;

}  // namespace korvane::installer::win32
