// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "win32/random.hpp"

namespace korvane::installer::win32 {
namespace {

Random16 seq() {
  Random16 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Random, ClockFallbackXorsTimeAndProcessIdLittleEndian) {
  // Puts a 5 into the upper half. With pid 0xFFFFFFFF it becomes 0xFFFFFFFA, stored as FA FF FF
  // FF, while a low half equal to the constant cancels to zeros.
  const Uint128 high_five = static_cast<Uint128>(5) << 64;
  struct Case {
    Uint128 nanos;
    std::uint32_t pid;
    Random16 bytes;
  };
  const Case cases[] = {
      {0, 0, {0x2F, 0x64, 0xBD, 0x78, 0x64, 0x1D, 0x76, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, 0x1234, {0x2E, 0x64, 0xBD, 0x78, 0x64, 0x1D, 0x76, 0xA0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}},
      {high_five | 0xA0761D6478BD642FULL, 0xFFFFFFFF,
       {0, 0, 0, 0, 0, 0, 0, 0, 0xFA, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_fallback_bytes(c.nanos, c.pid), c.bytes);
}

TEST(Random, FailingOsSourceFallsBackToClockAndPid) {
  // The fallback reads the clock between these two readings, so its time must lie within them.
  const Uint128 before = nanos_since_unix_epoch();
  const Random16 b = random_16_bytes_from([](std::span<std::uint8_t>) { return false; }, 0xCAFE);
  const Uint128 after = nanos_since_unix_epoch();
  std::uint64_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Reassembles both halves with the lowest byte first, the reverse of the split in
    // clock_fallback_bytes.
    lo |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    hi |= static_cast<std::uint64_t>(b[8 + i]) << (8 * i);
  }
  // A second XOR with the same constant gives the time back.
  const std::uint64_t nanos = lo ^ 0xA0761D6478BD642FULL;
  EXPECT_GE(nanos, static_cast<std::uint64_t>(before));
  EXPECT_LE(nanos, static_cast<std::uint64_t>(after));
  EXPECT_EQ(hi, 0xCAFEu);  // the high half of today's time is 0
}

TEST(Random, WorkingOsSourceIsUsedAsIs) {
  const Random16 b = random_16_bytes_from(
      [](std::span<std::uint8_t> out) {
        // A counting pattern shows that no byte is altered or moved on the way out.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
        return true;
      },
      1);
  EXPECT_EQ(b, seq());
}

TEST(Random, UuidFormattingSetsVersionAndVariant) {
  struct Case {
    Random16 bytes;
    const char* text;
  };
  Random16 ones;
  ones.fill(0xFF);
  // Zeros show which bits get set, ones show which get cleared. In the counting pattern only byte
  // 6 (06 to 46) and byte 8 (08 to 88) change.
  const Case cases[] = {
      {Random16{}, "00000000-0000-4000-8000-000000000000"},
      {ones, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {seq(), "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_uuid_v4(c.bytes), c.text);
}

}  // namespace
}  // namespace korvane::installer::win32
