// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/ticket.hpp>

#include <algorithm>
#include <limits>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {
namespace {

// Issues and checks launch tickets of the form P.S, where P is the Base64 of the JSON payload and
// S the Base64 signature over the context string followed by P. Signing checks the kid prefix,
// serialises, signs and joins the two parts. Verification splits the ticket, parses P to learn the
// kid, picks that key and checks the signature, and only then returns the payload. The time checks
// are a separate layer on top.
ProtoError kid_prefix_error() { return ProtoError::InvalidFormat{"launch ticket kid must start with lt-"}; }

// Context string, then the Base64 characters of P. P carries the nonce, so
// the buffer is a wiping one.
SecretBytes ticket_signed_bytes(std::string_view p) {
  SecretBytes out(deployment::kTicketContext.size() + p.size());
  std::copy(deployment::kTicketContext.begin(), deployment::kTicketContext.end(), out.data());
  std::copy(p.begin(), p.end(), out.data() + deployment::kTicketContext.size());
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tests against the limit before adding, because signed overflow is undefined. With a at kMax -
  // 5 and b at 10, a exceeds kMax - 10 and the result is kMax. The negative case mirrors this.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

}  // namespace

std::expected<ProtectedToken, ProtoError> sign_launch_ticket(const Ed25519SigningKey& key,
                                                             const dto::LaunchTicketPayload& payload) {
  // The lambda holds the key by reference, which is enough because the signer is called before
  // this function returns.
  return sign_launch_ticket_with(
      [&key](std::span<const std::uint8_t> bytes) -> std::expected<Ed25519Signature, ProtoError> {
        return key.sign(bytes);
      },
      payload);
}

std::expected<ProtectedToken, ProtoError> sign_launch_ticket_with(const TicketSigner& sign,
                                                                  const dto::LaunchTicketPayload& payload) {
  // Refused before signing, since verification would reject such a kid anyway.
  if (!payload.kid.starts_with(kTicketKidPrefix)) return std::unexpected(kid_prefix_error());
  KV_TRY(SecretString json, dto::to_json_secret(payload));

  std::string p = base64_encode(json.bytes());
  // Signing the encoded text means a verifier checks the characters it received and never has to
  // reproduce the JSON byte for byte.
  const SecretBytes signed_bytes = ticket_signed_bytes(p);
  auto signed_ = sign(signed_bytes.span());
  if (!signed_) {
    // p is an ordinary string that carries the nonce, so it must be wiped on this path as well as
    // at the end.
    wipe_string(p);
    return std::unexpected(std::move(signed_).error());
  }
  const Ed25519Signature sig = *signed_;

  SecretString ticket;
  // Room for P, the dot and the 86 unpadded Base64 characters of a 64-byte signature. Reserving up
  // front keeps the appends from reallocating and leaving an unwiped copy behind.
  ticket.storage().reserve(p.size() + 1 + 86);
  ticket.storage().append(p.data(), p.size());
  ticket.storage().push_back('.');
  const std::string s = base64_encode(sig);
  ticket.storage().append(s.data(), s.size());
  wipe_string(p);
  return ProtectedToken(std::move(ticket));
}

std::expected<dto::LaunchTicketPayload, ProtoError> verify_launch_ticket_signature_only(
    std::string_view ticket, std::span<const RuntimePubKey> keys) {
  const std::size_t dot = ticket.find('.');
  if (dot == std::string_view::npos) return std::unexpected(ProtoError::InvalidFormat{"missing ticket signature"});
  const std::string_view p = ticket.substr(0, dot);
  const std::string_view s = ticket.substr(dot + 1);
  // The split is at the first dot, so any further one ends up in s: "a.b.c" gives "a" and "b.c"
  // and is refused. Empty halves, as in "a." or ".b", are refused too.
  if (p.empty() || s.empty() || s.find('.') != std::string_view::npos)
    return std::unexpected(ProtoError::InvalidFormat{"launch ticket must have exactly 2 parts"});

  KV_TRY(std::vector<std::uint8_t> json, base64_decode(p));
  auto parsed = dto::from_json<dto::LaunchTicketPayload>(std::span<const std::uint8_t>(json));
  // Wiped before the parse result is looked at, so the decoded nonce is cleared from this buffer
  // on failure as well.
  secure_wipe(json);
  if (!parsed) return std::unexpected(ProtoError(std::move(parsed).error()));
  // The payload is still unverified here. Up to the signature check only its kid is used, to
  // choose the key.
  dto::LaunchTicketPayload payload = std::move(*parsed);

  if (!payload.kid.starts_with(kTicketKidPrefix)) return std::unexpected(kid_prefix_error());
  // The kid only selects among the keys the caller supplied, so a ticket can't bring in a key of
  // its own.
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const RuntimePubKey& k) { return k.kid() == payload.kid; });
  if (key == keys.end()) return std::unexpected(ProtoError::UnknownKeyId{payload.kid});

  KV_TRY(std::vector<std::uint8_t> sig, base64_decode(s));
  // A wrong length is reported as an invalid signature, like a failed verification.
  if (sig.size() != kEd25519SignatureSize) return std::unexpected(ProtoError::InvalidSignature{});
  if (!ed25519_point_decodes(key->pubkey())) return std::unexpected(ProtoError::InvalidSignature{});
  // Uses p exactly as received, not a new encoding of the parsed payload.
  KV_TRY_VOID(ed25519_verify_strict(key->pubkey(), ticket_signed_bytes(p).span(), sig));
  return payload;
}

std::expected<dto::LaunchTicketPayload, ProtoError> verify_launch_ticket(std::string_view ticket,
                                                                         std::span<const RuntimePubKey> keys,
                                                                         std::int64_t now, std::int64_t skew) {
  KV_TRY(dto::LaunchTicketPayload payload, verify_launch_ticket_signature_only(ticket, keys));
  // Compares two fields of the same ticket, so skew plays no part. Equal times are accepted.
  if (payload.exp < payload.iat)
    return std::unexpected(ProtoError::InvalidFormat{"launch ticket exp earlier than iat"});
  // Both bounds are inclusive. With iat 10, exp 20 and skew 5, times 5 to 25 pass, 26 is expired
  // and 4 is not yet valid. Saturation keeps an extreme exp or skew from wrapping round and
  // reversing the result.
  if (now > saturating_add(payload.exp, skew)) return std::unexpected(ProtoError::TokenExpired{});
  if (payload.iat > saturating_add(now, skew)) return std::unexpected(ProtoError::TokenNotYetValid{});
  return payload;
}

std::expected<std::vector<RuntimePubKey>, ProtoError> pinned_ticket_pubkeys() {
  std::vector<RuntimePubKey> keys;
  keys.reserve(2);
  // The ticket key is added without the right to revoke. Pinned text that doesn't decode to a
  // valid key returns an error, not an empty list.
  KV_TRY(auto key, RuntimePubKey::from_hex(kTicketKid, false, deployment::kTicketPubkeyHex));
  keys.push_back(std::move(key));
  return keys;
}

}  // namespace korvane_proto::crypto
