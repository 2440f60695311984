// SPDX-License-Identifier: Apache-2.0
// Launch tickets: "P.S" where P is the payload's compact JSON and S its
// Ed25519 signature, both in the library's Base64 form. S covers the build's
// 18-byte ticket context string followed by the characters of P as sent.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::crypto {

inline constexpr std::string_view kTicketKid = "lt-202612";
inline constexpr std::string_view kTicketKidPrefix = "lt-";

// The ticket text, in a wiping holder (it is a bearer token). Fails, before
// anything is written, with InvalidFormat "launch ticket kid must start with
// lt-" (case-sensitive prefix); a text member that is not valid UTF-8 is Json.
[[nodiscard]] std::expected<ProtectedToken, ProtoError> sign_launch_ticket(const Ed25519SigningKey& key,
                                                                           const dto::LaunchTicketPayload& payload);

// Signs the bytes it is given (context string || P, a wiping buffer that it
// must not keep) with a key held elsewhere, such as a hardware token, giving
// the 64-byte Ed25519 signature or its own error.
using TicketSigner = std::function<std::expected<Ed25519Signature, ProtoError>(std::span<const std::uint8_t>)>;

// The same ticket as sign_launch_ticket, signed through `sign`; the same
// refusals first (`sign` is not called then), and an error of `sign` is
// returned unchanged.
[[nodiscard]] std::expected<ProtectedToken, ProtoError> sign_launch_ticket_with(
    const TicketSigner& sign, const dto::LaunchTicketPayload& payload);

// The signature check alone; the first failing step decides the error:
//  1. no ".": InvalidFormat "missing ticket signature"
//  2. a second "." or an empty part: InvalidFormat "launch ticket must have exactly 2 parts"
//  3. P not in the Base64 form: Base64 (nothing is trimmed)
//  4. P not a LaunchTicketPayload: Json (parsed before the signature is checked;
//     the content is untrusted until step 9 passes)
//  5. kid without the "lt-" prefix: InvalidFormat "launch ticket kid must start with lt-"
//  6. no key with that kid (first match wins): UnknownKeyId
//  7. S not in the Base64 form: Base64; not 64 bytes: InvalidSignature
//  8./9. key no curve point, or strict Ed25519 over context || P fails: InvalidSignature
// There is no revocation list: `keys` alone decides.
[[nodiscard]] std::expected<dto::LaunchTicketPayload, ProtoError> verify_launch_ticket_signature_only(
    std::string_view ticket, std::span<const RuntimePubKey> keys);

// The signature check, then the times (sums saturate at the int64 limits,
// equality passes):
//  exp < iat: InvalidFormat "launch ticket exp earlier than iat"
//  now > exp + skew: TokenExpired
//  iat > now + skew: TokenNotYetValid
[[nodiscard]] std::expected<dto::LaunchTicketPayload, ProtoError> verify_launch_ticket(
    std::string_view ticket, std::span<const RuntimePubKey> keys, std::int64_t now, std::int64_t skew);

// The build's pinned ticket key: one entry, kid "lt-202612", may_revoke false.
// An error of RuntimePubKey::from_hex is returned unchanged.
[[nodiscard]] std::expected<std::vector<RuntimePubKey>, ProtoError> pinned_ticket_pubkeys();

}  // namespace korvane_proto::crypto
