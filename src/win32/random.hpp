// SPDX-License-Identifier: Apache-2.0
// Random bytes for temporary names and identifiers, and the UUID text form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace korvane::installer::win32 {

using Random16 = std::array<std::uint8_t, 16>;
__extension__ typedef unsigned __int128 Uint128;

// --- Portable -------------------------------------------------------------

// Nanoseconds since 1970-01-01 00:00:00 UTC by the system clock; 0 when the
// clock stands before 1970.
[[nodiscard]] Uint128 nanos_since_unix_epoch();

// Stand-in for random bytes when the OS source refuses: bytes 0-7 are the low
// 64 bits of `nanos` XOR 0xA0761D6478BD642F, bytes 8-15 the high 64 bits XOR
// `pid`, both little-endian. Unique enough to keep concurrent writers apart;
// not secret.
[[nodiscard]] Random16 clock_fallback_bytes(Uint128 nanos, std::uint32_t pid);

// 16 bytes from `os_source` (which fills the span and returns true, or returns
// false when it cannot), else clock_fallback_bytes(now, pid). Never fails.
[[nodiscard]] Random16 random_16_bytes_from(const std::function<bool(std::span<std::uint8_t>)>& os_source,
                                            std::uint32_t pid);

// `bytes` with the version-4 and RFC 4122 variant bits set (byte 6 high nibble
// 4, byte 8 top bits 10), as lower-case 8-4-4-4-12 text.
[[nodiscard]] std::string format_uuid_v4(Random16 bytes);

// 16 bytes from the OS cryptographic source (korvane_proto's fill_random), or
// the clock fallback if it fails. Thread-safe.
[[nodiscard]] Random16 random_16_bytes();

// --- Backend (random_posix.cpp / random_win.cpp) ---

// The calling process's id.
[[nodiscard]] std::uint32_t current_process_id();

}  // namespace korvane::installer::win32
