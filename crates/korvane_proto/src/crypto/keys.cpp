// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/keys.hpp>

#include <algorithm>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {

// Turns configured key text into checked 32-byte keys and builds the pinned list used for
// manifests. Public keys take the same decoding path as secret ones: whitespace is trimmed, hex is
// tried for 64 characters, then Base64, and the length must be 32. A public key must also decode
// to a curve point before it becomes a RuntimePubKey, so a bad pinned key fails the whole list.
std::expected<RuntimePubKey, ProtoError> RuntimePubKey::from_hex(std::string_view kid, bool may_revoke,
                                                                 std::string_view key_text) {
  KV_TRY(auto pk, decode_key_32(key_text));
  if (!ed25519_point_decodes(pk))
    return std::unexpected(
        ProtoError::Crypto{"invalid ed25519 pubkey: signature error: Cannot decompress Edwards point"});
  return RuntimePubKey(std::string(kid), pk, may_revoke);
}

std::expected<std::vector<RuntimePubKey>, ProtoError> pinned_manifest_pubkeys() {
  std::vector<RuntimePubKey> keys;
  keys.reserve(4);
  KV_TRY(auto release, RuntimePubKey::from_hex(kReleaseKid, false, deployment::kReleasePubkeyHex));
  keys.push_back(std::move(release));
  // Looks for the revocation kid among the keys already added, so that it can't appear twice in
  // the list.
  const bool have_revocation =
      std::any_of(keys.begin(), keys.end(), [](const RuntimePubKey& k) { return k.kid() == kRevocationKid; });
  if (!have_revocation) {
    KV_TRY(auto revocation, RuntimePubKey::from_hex(kRevocationKid, true, deployment::kRevocationPubkeyHex));
    keys.push_back(std::move(revocation));
  }
  return keys;
}

std::vector<std::string> effective_revoked_kids(bool may_revoke, std::span<const std::string> kids) {
  // A key without the right to revoke contributes an empty list, whatever kids it names.
  if (!may_revoke) return {};
  return {kids.begin(), kids.end()};
}

std::expected<SecretBytes, ProtoError> decode_secret_key_32(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.size() == 64) {
    // A failed hex decode falls through to Base64. 64 Base64 characters carry about 48 bytes, so
    // such text normally ends in an error, reported by the Base64 path or the length check.
    if (auto hex = hex_decode_secret(t)) return std::move(*hex);
  }
  KV_TRY(SecretBytes bytes, base64_decode_secret(t));
  KV_TRY_VOID(require_32_bytes(bytes.size(), "key"));
  return bytes;
}

std::expected<std::array<std::uint8_t, 32>, ProtoError> decode_key_32(std::string_view text) {
  // The intermediate buffer is a SecretBytes and is wiped on return, although the array handed
  // back is a plain one.
  KV_TRY(const SecretBytes bytes, decode_secret_key_32(text));
  return to_array_32(bytes.span(), "key");
}

}  // namespace korvane_proto::crypto
