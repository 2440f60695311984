// SPDX-License-Identifier: Apache-2.0
// Signed envelopes: the envelope document, then its verification against the
// build's pinned keys as a channel head and as an artifact manifest. Input:
// the envelope's JSON. Beyond no crash: the envelope record round-trips; an
// envelope that verifies carries exactly the signature and Base64 text that
// the test key of its kid makes for its payload (nothing else verifies); a
// revoked kid never verifies; the payload's record round-trips.
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/deployment.hpp>

#include <vector>

#include "fuzz_support.hpp"

namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using korvane_proto::ProtoError;

// The envelope signature that the test key of `kid` makes for `payload`.
std::string test_key_signature(std::string_view kid, std::span<const std::uint8_t> payload) {
  const auto& key = korvane_fuzz::fixture_key(kid == crypto::kReleaseKid ? "rel-202612.seed.hex" : "rec-2026.seed.hex");
  std::vector<std::uint8_t> message(korvane_proto::deployment::kEnvelopeContext.begin(),
                                    korvane_proto::deployment::kEnvelopeContext.end());
  message.insert(message.end(), payload.begin(), payload.end());
  const auto sig = key.sign(message);
  return crypto::base64_encode(sig);
}

template <class T>
void verify_as(const dto::SignedEnvelope& env) {
  auto verified = crypto::verify_signed_envelope<T>(env, korvane_fuzz::pinned_manifest_keys(), {});
  if (!verified) return;
  korvane_fuzz::check_round_trip<T>(korvane_fuzz::as_text(verified->payload.data(), verified->payload.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::as_text(data, size);
  if (!korvane_fuzz::check_round_trip<dto::SignedEnvelope>(text)) return 0;
  auto env = dto::from_json<dto::SignedEnvelope>(text);

  auto verified = crypto::verify_envelope_signature(*env, korvane_fuzz::pinned_manifest_keys(), {});
  if (!verified) return 0;
  KV_FUZZ_CHECK(verified->kid == env->kid, "the verifying key is the envelope's kid");
  KV_FUZZ_CHECK(verified->kid == crypto::kReleaseKid || verified->kid == crypto::kRevocationKid,
                "only a pinned kid verifies");
  KV_FUZZ_CHECK(verified->may_revoke == (verified->kid == crypto::kRevocationKid), "the revocation right is the key's");
  KV_FUZZ_CHECK(crypto::base64_encode(verified->payload) == env->payload_b64, "the payload text is its canonical Base64");
  KV_FUZZ_CHECK(test_key_signature(verified->kid, verified->payload) == env->sig_b64,
                "a verified envelope was signed by the test key of its kid");

  const std::vector<std::string> revoked{env->kid};
  auto refused = crypto::verify_envelope_signature(*env, korvane_fuzz::pinned_manifest_keys(), revoked);
  KV_FUZZ_CHECK(!refused && refused.error().kind() == ProtoError::Kind::RevokedKeyId, "a revoked kid never verifies");

  verify_as<dto::ChannelHead>(*env);
  verify_as<dto::ArtifactManifest>(*env);
  return 0;
}
