// SPDX-License-Identifier: Apache-2.0
#include <sched.h>

#include <thread>

#include "win32/cpu_count.hpp"

namespace korvane::installer::win32 {

unsigned usable_processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace korvane::installer::win32
