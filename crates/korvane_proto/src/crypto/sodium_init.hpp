// libsodium's one-time initialisation, shared by the library's Ed25519 objects.
#pragma once

namespace korvane_proto::crypto {

// Idempotent and thread-safe.
void ensure_sodium() noexcept;

}  // namespace korvane_proto::crypto
