// SPDX-License-Identifier: Apache-2.0
// Verification of signed envelopes against pinned keys and a revocation list.
// Pure; thread-safe.
//
// Release-channel order: keys = pinned_manifest_pubkeys(); head =
// verify_signed_envelope<ChannelHead>(env, keys, {}); revoked =
// effective_revoked_kids(head->may_revoke, head->value.revoked_kids); manifest =
// verify_signed_envelope<ArtifactManifest>(env2, keys, revoked).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/error.hpp>
#include <korvane_proto/try.hpp>

namespace korvane_proto::crypto {

template <class T>
struct VerifiedEnvelope {
  T value;                            // the parsed payload
  std::string kid;                    // the key that verified it
  std::vector<std::uint8_t> payload;  // payload bytes exactly as signed
  bool may_revoke = false;            // that key's revocation right
};

// The envelope's signature checked, its payload not yet parsed.
struct VerifiedBytes {
  std::string kid;
  std::vector<std::uint8_t> payload;
  bool may_revoke = false;
};

// Steps 1-8 of verify_signed_envelope (everything but parsing the payload).
[[nodiscard]] std::expected<VerifiedBytes, ProtoError> verify_envelope_signature(
    const dto::SignedEnvelope& envelope, std::span<const RuntimePubKey> keys,
    std::span<const std::string> revoked_kids);
// The same under another deployment's context string (a publisher checking a
// release made for it); the overload above uses this build's.
[[nodiscard]] std::expected<VerifiedBytes, ProtoError> verify_envelope_signature(
    const dto::SignedEnvelope& envelope, std::span<const RuntimePubKey> keys,
    std::span<const std::string> revoked_kids, std::span<const std::uint8_t> context);

// The first failing step decides the error:
//  1. schema_version != 1: InvalidFormat "unsupported envelope schema_version: {n}"
//  2. kid in revoked_kids (checked before the lookup): RevokedKeyId
//  3. no key with that kid (first match wins): UnknownKeyId
//  4./5. payload_b64, then sig_b64, not in the Base64 form: Base64 (no trimming)
//  6. signature not 64 bytes: InvalidSignature
//  7. key not a curve point: InvalidSignature
//  8. strict Ed25519 over context string || payload bytes: InvalidSignature
//  9. payload not a T under the reading rules: Json (only after the signature passed)
template <class T>
[[nodiscard]] std::expected<VerifiedEnvelope<T>, ProtoError> verify_signed_envelope(
    const dto::SignedEnvelope& envelope, std::span<const RuntimePubKey> keys,
    std::span<const std::string> revoked_kids) {
  KORVANE_PROTO_TRY(VerifiedBytes verified, verify_envelope_signature(envelope, keys, revoked_kids));
  KORVANE_PROTO_TRY(T value, dto::from_json<T>(std::span<const std::uint8_t>(verified.payload)));
  return VerifiedEnvelope<T>{std::move(value), std::move(verified.kid), std::move(verified.payload),
                             verified.may_revoke};
}

// The same under an explicit context string (see verify_envelope_signature).
template <class T>
[[nodiscard]] std::expected<VerifiedEnvelope<T>, ProtoError> verify_signed_envelope(
    const dto::SignedEnvelope& envelope, std::span<const RuntimePubKey> keys,
    std::span<const std::string> revoked_kids, std::span<const std::uint8_t> context) {
  KORVANE_PROTO_TRY(VerifiedBytes verified, verify_envelope_signature(envelope, keys, revoked_kids, context));
  KORVANE_PROTO_TRY(T value, dto::from_json<T>(std::span<const std::uint8_t>(verified.payload)));
  return VerifiedEnvelope<T>{std::move(value), std::move(verified.kid), std::move(verified.payload),
                             verified.may_revoke};
}

}  // namespace korvane_proto::crypto
