// SPDX-License-Identifier: Apache-2.0
#include "win32/random.hpp"

#include <chrono>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/random.hpp>

namespace korvane::installer::win32 {

Uint128 nanos_since_unix_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the rest separately, so no step overflows 64 bits.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder is under one second: 1.5 s gives secs 1 and rest 500000000, which sum to
  // 1500000000.
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<Uint128>(secs.count()) * 1'000'000'000u + static_cast<Uint128>(rest.count());
}

Random16 clock_fallback_bytes(Uint128 nanos, std::uint32_t pid) {
  const auto lo = static_cast<std::uint64_t>(nanos) ^ 0xA0761D6478BD642FULL;
  // Present-day times fit in the low 64 bits, so this half is in practice the process id alone.
  const auto hi = static_cast<std::uint64_t>(nanos >> 64) ^ static_cast<std::uint64_t>(pid);
  Random16 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(lo >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
  }
  return out;
}

Random16 random_16_bytes_from(const std::function<bool(std::span<std::uint8_t>)>& os_source, std::uint32_t pid) {
  Random16 bytes{};
  // An empty function counts as a refusal. Bytes written before a refusal are dropped, because the
  // fallback fills an array of its own.
  if (os_source && os_source(bytes)) return bytes;
  return clock_fallback_bytes(nanos_since_unix_epoch(), pid);
}

std::string format_uuid_v4(Random16 bytes) {
  // The parameter is a copy, so the caller's bytes stay unchanged. 0xFF becomes 0x4F here and 0xBF
  // in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = korvane_proto::crypto::hex_encode(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

// The library's OS source; the clock stands in where it refuses.
Random16 random_16_bytes() {
  return random_16_bytes_from(
      [](std::span<std::uint8_t> out) { return korvane_proto::crypto::fill_random(out).has_value(); },
      current_process_id());
}

}  // namespace korvane::installer::win32
