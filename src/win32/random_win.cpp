#include <windows.h>
#include <bcrypt.h>

#include "win32/random.hpp"

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

namespace korvane::installer::win32 {

namespace {

bool os_random_bytes(std::span<std::uint8_t> out) {
  // Negative NTSTATUS values are failures; the caller then falls back to the clock.
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;
}

}  // namespace

Random16 random_16_bytes() { return random_16_bytes_from(os_random_bytes, current_process_id()); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace korvane::installer::win32
