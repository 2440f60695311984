// SPDX-License-Identifier: Apache-2.0
// libsodium's one-time initialisation, shared by the library's Ed25519 objects.
#pragma once

// Internal to the library: not exported from a shared build.
#pragma GCC visibility push(hidden)
namespace korvane_proto::crypto {

// Idempotent and thread-safe.
void ensure_sodium() noexcept;

}  // namespace korvane_proto::crypto
#pragma GCC visibility pop
