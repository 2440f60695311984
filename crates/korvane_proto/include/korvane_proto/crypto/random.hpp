// SPDX-License-Identifier: Apache-2.0
// The operating system's cryptographic random source, for keys, nonces and
// identifiers. Windows: BCryptGenRandom with the system-preferred generator,
// falling back to RtlGenRandom; POSIX: getrandom(2), falling back to
// /dev/urandom. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

// Fills `out` completely, or fails with ProtoError::Crypto
// "csprng failed: {the source's error text}" and leaves `out` zeroed.
[[nodiscard]] std::expected<void, ProtoError> fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace korvane_proto::crypto
