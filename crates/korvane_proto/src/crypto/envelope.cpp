// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/envelope.hpp>

#include <algorithm>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {

std::expected<VerifiedBytes, ProtoError> verify_envelope_signature(const dto::SignedEnvelope& envelope,
                                                                   std::span<const RuntimePubKey> keys,
                                                                   std::span<const std::string> revoked_kids) {
  return verify_envelope_signature(envelope, keys, revoked_kids, deployment::kEnvelopeContext);
}

std::expected<VerifiedBytes, ProtoError> verify_envelope_signature(const dto::SignedEnvelope& envelope,
                                                                   std::span<const RuntimePubKey> keys,
                                                                   std::span<const std::string> revoked_kids,
                                                                   std::span<const std::uint8_t> context) {
  if (envelope.schema_version != 1)
    return std::unexpected(ProtoError::InvalidFormat{"unsupported envelope schema_version: " +
                                                     std::to_string(envelope.schema_version)});
  // Before the lookup, so a revoked kid reads as revoked even when no key has it.
  if (std::find(revoked_kids.begin(), revoked_kids.end(), envelope.kid) != revoked_kids.end())
    return std::unexpected(ProtoError::RevokedKeyId{envelope.kid});
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const RuntimePubKey& k) { return k.kid() == envelope.kid; });
  if (key == keys.end()) return std::unexpected(ProtoError::UnknownKeyId{envelope.kid});

  KV_TRY(std::vector<std::uint8_t> payload, base64_decode(envelope.payload_b64));
  KV_TRY(std::vector<std::uint8_t> signature, base64_decode(envelope.sig_b64));
  if (signature.size() != kEd25519SignatureSize) return std::unexpected(ProtoError::InvalidSignature{});
  // The key's point needs no second decode here: a RuntimePubKey is only ever
  // made by from_hex, which refuses bytes that are no curve point, and the
  // strict verifier decodes it anyway.

  std::vector<std::uint8_t> signed_bytes;
  signed_bytes.reserve(context.size() + payload.size());
  signed_bytes.insert(signed_bytes.end(), context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  KV_TRY_VOID(ed25519_verify_strict(key->pubkey(), signed_bytes, signature));

  return VerifiedBytes{envelope.kid, std::move(payload), key->may_revoke()};
}

}  // namespace korvane_proto::crypto
