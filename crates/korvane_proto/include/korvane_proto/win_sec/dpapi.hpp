// SPDX-License-Identifier: Apache-2.0
// Protecting a secret for the current user: data protected by one user
// cannot be opened by another. Windows: DPAPI (CryptProtectData /
// CryptUnprotectData, user scope, never any user interface). POSIX: an
// authenticated cipher under a key that only this user can read (below).
// Stateless and thread-safe; the result depends on the user running the call.
//
// Errors are ProtoError::Dpapi with these texts, checked in this order:
//   protect:   "plaintext too large" (2^32 bytes or more), "entropy too large",
//              "CryptProtectData failed with Win32 error {code}"
//   unprotect: "empty dpapi ciphertext", "ciphertext too large",
//              "entropy too large",
//              "CryptUnprotectData failed with Win32 error {code}"
// {code} is the Windows error code in unsigned decimal. A wrong entropy,
// another user's blob and a damaged blob all fail with the last text.
//
// POSIX blob and key. The blob is
//   byte 0            format version, 0x01
//   bytes 1..24       the 24-byte XChaCha20-Poly1305 nonce, random per call
//   bytes 25..        the ciphertext (as long as the plaintext), then the
//                     16-byte Poly1305 tag
// with the version byte followed by the entropy as associated data, under a
// 32-byte key read from "$XDG_CONFIG_HOME/korvane/protect.key" (a relative
// XDG_CONFIG_HOME is ignored; else "$HOME/.config/korvane/protect.key", HOME
// from the user database when unset). protect creates the key on first use
// (mode 0600 in a folder created 0700) and never replaces it; unprotect never
// creates one. A key file that is not a regular file of this user with
// owner-only permissions, not 32 bytes, or in a folder that is not this
// user's or that others can write to, is refused and left as it is. The texts
// are those of Windows: any failure to open a blob is "CryptUnprotectData
// failed with Win32 error 13" (ERROR_INVALID_DATA); a failure to protect
// carries the Windows code closest to the cause: 5 (access denied) for a key
// file or folder refused or unreadable, 3 for a folder that cannot be found
// or made, 112 for a full disk, 19 for a read-only file system, 8 for lack of
// memory, 1117 for an I/O error, 1359 (internal error) otherwise, the random
// source failing included.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

// The protected form of `plaintext`; `entropy` (may be empty: none is used)
// must be given again to unprotect it. Windows: the DPAPI blob exactly as
// CryptProtectData made it. The plaintext copy handed to the system is wiped.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> dpapi_protect(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy);

// The plaintext of a blob made by dpapi_protect for this user with the same
// entropy, in a container that wipes itself; nothing partial on failure.
// Windows: the system's plaintext buffer is zeroed before it is freed.
[[nodiscard]] std::expected<crypto::SecretBytes, ProtoError> dpapi_unprotect(std::span<const std::uint8_t> ciphertext,
                                                                             std::span<const std::uint8_t> entropy);

}  // namespace korvane_proto::win_sec
