// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>

#include <cstddef>

namespace korvane::testing {
std::size_t usable_block_size(void* p) noexcept { return ::_msize(p); }
}  // namespace korvane::testing
