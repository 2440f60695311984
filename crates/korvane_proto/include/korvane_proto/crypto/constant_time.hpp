// SPDX-License-Identifier: Apache-2.0
// Comparison of secret byte strings. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace korvane_proto::crypto {

// False at once when the lengths differ (lengths are not secret); otherwise
// every byte is visited, with no early exit, before answering.
[[nodiscard]] bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace korvane_proto::crypto
