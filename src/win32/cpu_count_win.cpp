// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <bit>
#include <thread>

#include "win32/cpu_count.hpp"

namespace korvane::installer::win32 {

unsigned usable_processor_count() noexcept {
  // The mask covers the process's processor group, which is where its threads run.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace korvane::installer::win32
