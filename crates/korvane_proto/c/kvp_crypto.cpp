// SPDX-License-Identifier: Apache-2.0
// The C interface: key sets, launch tickets, device requests, device keys and
// random texts.
#include <vector>

#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/keygen.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/json_writer.hpp>
#include <korvane_proto/dto/launch_ticket.hpp>

#include "kvp_support.hpp"

using namespace korvane_proto;
using namespace korvane_proto::c_api;

static_assert(static_cast<int>(ProtoError::Kind::LockTimeout) + 1 == KVP_E_LOCK_TIMEOUT,
              "the status codes follow ProtoError's variants");
static_assert(KVP_SIGNATURE_TEXT_SIZE == 86 + 1 && KVP_SEED_SIZE == crypto::kEd25519SeedSize &&
              KVP_PUBLIC_KEY_SIZE == crypto::kEd25519PublicKeySize);

struct kvp_keyset {
  std::vector<crypto::RuntimePubKey> keys;
};

namespace {

// The request's texts, checked; false names the NULL one in `err`.
bool parts_of(const kvp_device_request* request, crypto::DeviceRequestParts& parts, kvp_status& status,
              kvp_error* err) {
  if (request == nullptr) {
    status = null_argument(err, "request");
    return false;
  }
  if (!text_arg(request->part_a, request->part_a_len, parts.part_a)) {
    status = null_argument(err, "request->part_a");
    return false;
  }
  if (!text_arg(request->part_b, request->part_b_len, parts.part_b)) {
    status = null_argument(err, "request->part_b");
    return false;
  }
  if (!text_arg(request->part_c, request->part_c_len, parts.part_c)) {
    status = null_argument(err, "request->part_c");
    return false;
  }
  parts.timestamp = request->timestamp;
  return true;
}

#define KVP_PARTS(var, request)                          \
  crypto::DeviceRequestParts var;                        \
  if (kvp_status bad = KVP_OK; !parts_of(request, var, bad, err)) return bad

crypto::Ed25519SigningKey key_of(const uint8_t* seed) {
  return crypto::signing_key_from_bytes(std::span<const std::uint8_t, crypto::kEd25519SeedSize>(seed, 32));
}

kvp_status put_signature(const std::string& text, char* signature, kvp_error* err) {
  if (text.size() + 1 != KVP_SIGNATURE_TEXT_SIZE) return fail(err, KVP_E_INTERNAL, "internal error: signature length");
  return put_fixed_text(text, signature, err);
}

kvp_status verify_common(const kvp_keyset* keys, std::string_view ticket, const std::int64_t* now, std::int64_t skew,
                         char* out, size_t out_size, size_t* out_len, kvp_error* err) {
  std::vector<crypto::RuntimePubKey> pinned;
  if (keys == nullptr) {
    auto p = crypto::pinned_ticket_pubkeys();
    if (!p) return fail(err, p.error());
    pinned = std::move(*p);
  }
  const std::span<const crypto::RuntimePubKey> list = keys == nullptr ? pinned : keys->keys;
  auto payload = now == nullptr ? crypto::verify_launch_ticket_signature_only(ticket, list)
                                : crypto::verify_launch_ticket(ticket, list, *now, skew);
  if (!payload) return fail(err, payload.error());
  return put_json(*payload, out, out_size, out_len, err);
}

}  // namespace

extern "C" {

// ---- Key sets -----------------------------------------------------------------

kvp_status kvp_keyset_new(kvp_keyset** out, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    *out = new kvp_keyset();
    return ok(err);
  });
}

kvp_status kvp_keyset_new_pinned(kvp_keyset** out, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    *out = nullptr;
    auto pinned = crypto::pinned_ticket_pubkeys();
    if (!pinned) return fail(err, pinned.error());
    *out = new kvp_keyset{std::move(*pinned)};
    return ok(err);
  });
}

kvp_status kvp_keyset_add(kvp_keyset* keys, const char* kid, size_t kid_len, const char* key_text,
                          size_t key_text_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(keys);
    KVP_TEXT_ARG(k, kid, kid_len);
    KVP_TEXT_ARG(text, key_text, key_text_len);
    auto key = crypto::RuntimePubKey::from_hex(k, false, text);
    if (!key) return fail(err, key.error());
    keys->keys.push_back(std::move(*key));
    return ok(err);
  });
}

size_t kvp_keyset_count(const kvp_keyset* keys) { return keys == nullptr ? 0 : keys->keys.size(); }

void kvp_keyset_free(kvp_keyset* keys) { delete keys; }

// ---- Launch tickets -----------------------------------------------------------

kvp_status kvp_ticket_verify_signature_only(const kvp_keyset* keys, const char* ticket, size_t ticket_len,
                                            char* payload_json, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, ticket, ticket_len);
    KVP_REQUIRE(out_len);
    return verify_common(keys, t, nullptr, 0, payload_json, out_size, out_len, err);
  });
}

kvp_status kvp_ticket_verify(const kvp_keyset* keys, const char* ticket, size_t ticket_len, int64_t now, int64_t skew,
                             char* payload_json, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_TEXT_ARG(t, ticket, ticket_len);
    KVP_REQUIRE(out_len);
    const std::int64_t at = now;
    return verify_common(keys, t, &at, skew, payload_json, out_size, out_len, err);
  });
}

kvp_status kvp_ticket_sign(const uint8_t seed[KVP_SEED_SIZE], const char* payload_json, size_t payload_json_len,
                           char* ticket, size_t out_size, size_t* out_len, kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(seed);
    KVP_TEXT_ARG(json, payload_json, payload_json_len);
    KVP_REQUIRE(out_len);
    auto payload = dto::from_json<dto::LaunchTicketPayload>(json);
    if (!payload) return fail(err, ProtoError(std::move(payload).error()));
    auto signed_ticket = crypto::sign_launch_ticket(key_of(seed), *payload);
    if (!signed_ticket) return fail(err, signed_ticket.error());
    return put_text(signed_ticket->expose(), ticket, out_size, out_len, err);
  });
}

// ---- Device keys and requests -------------------------------------------------

kvp_status kvp_device_key_generate(uint8_t seed[KVP_SEED_SIZE], uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                   kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(seed);
    KVP_REQUIRE(public_key);
    auto pair = crypto::generate_ed25519_keypair();
    if (!pair) return fail(err, pair.error());
    std::memcpy(seed, pair->seed.bytes().data(), KVP_SEED_SIZE);
    std::memcpy(public_key, pair->public_key.data(), KVP_PUBLIC_KEY_SIZE);
    return ok(err);
  });
}

kvp_status kvp_device_key_public(const uint8_t seed[KVP_SEED_SIZE], uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                 kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(seed);
    KVP_REQUIRE(public_key);
    const auto pk =
        crypto::verifying_key_bytes_from_seed(std::span<const std::uint8_t, crypto::kEd25519SeedSize>(seed, 32));
    std::memcpy(public_key, pk.data(), KVP_PUBLIC_KEY_SIZE);
    return ok(err);
  });
}

kvp_status kvp_device_request_bytes(const kvp_device_request* request, const char* body_sha256_hex,
                                    size_t body_sha256_hex_len, uint8_t* out, size_t out_size, size_t* out_len,
                                    kvp_error* err) {
  return guarded(err, [&] {
    KVP_PARTS(parts, request);
    KVP_TEXT_ARG(digest, body_sha256_hex, body_sha256_hex_len);
    return put_bytes(crypto::build_device_req_signing_bytes(parts, digest), out, out_size, out_len, err);
  });
}

kvp_status kvp_device_request_sign(const uint8_t seed[KVP_SEED_SIZE], const kvp_device_request* request,
                                   const uint8_t* body, size_t body_len, char signature[KVP_SIGNATURE_TEXT_SIZE],
                                   kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(seed);
    KVP_PARTS(parts, request);
    KVP_BYTES_ARG(b, body, body_len);
    KVP_REQUIRE(signature);
    return put_signature(crypto::sign_device_request(key_of(seed), parts, b), signature, err);
  });
}

kvp_status kvp_device_request_sign_with_hash(const uint8_t seed[KVP_SEED_SIZE], const kvp_device_request* request,
                                             const char* body_sha256_hex, size_t body_sha256_hex_len,
                                             char signature[KVP_SIGNATURE_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(seed);
    KVP_PARTS(parts, request);
    KVP_TEXT_ARG(digest, body_sha256_hex, body_sha256_hex_len);
    KVP_REQUIRE(signature);
    return put_signature(crypto::sign_device_request_with_hash(key_of(seed), parts, digest), signature, err);
  });
}

kvp_status kvp_device_request_verify(const uint8_t public_key[KVP_PUBLIC_KEY_SIZE], const kvp_device_request* request,
                                     const uint8_t* body, size_t body_len, const char* signature, size_t signature_len,
                                     kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(public_key);
    KVP_PARTS(parts, request);
    KVP_BYTES_ARG(b, body, body_len);
    KVP_TEXT_ARG(sig, signature, signature_len);
    crypto::Ed25519PublicKey pk;
    std::memcpy(pk.data(), public_key, pk.size());
    auto verified = crypto::verify_device_request(pk, parts, b, sig);
    if (!verified) return fail(err, verified.error());
    return ok(err);
  });
}

kvp_status kvp_device_request_verify_with_hash(const uint8_t public_key[KVP_PUBLIC_KEY_SIZE],
                                               const kvp_device_request* request, const char* body_sha256_hex,
                                               size_t body_sha256_hex_len, const char* signature, size_t signature_len,
                                               kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(public_key);
    KVP_PARTS(parts, request);
    KVP_TEXT_ARG(digest, body_sha256_hex, body_sha256_hex_len);
    KVP_TEXT_ARG(sig, signature, signature_len);
    crypto::Ed25519PublicKey pk;
    std::memcpy(pk.data(), public_key, pk.size());
    auto verified = crypto::verify_device_request_with_hash(pk, parts, digest, sig);
    if (!verified) return fail(err, verified.error());
    return ok(err);
  });
}

// ---- Random texts -------------------------------------------------------------

kvp_status kvp_random_hex16(char out[KVP_HEX16_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    auto text = crypto::random_hex_16();
    if (!text) return fail(err, text.error());
    return put_fixed_text(*text, out, err);
  });
}

kvp_status kvp_random_b64url32(char out[KVP_B64URL32_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    auto text = crypto::random_b64url_32();
    if (!text) return fail(err, text.error());
    return put_fixed_text(*text, out, err);
  });
}

kvp_status kvp_random_uuid(char out[KVP_UUID_TEXT_SIZE], kvp_error* err) {
  return guarded(err, [&] {
    KVP_REQUIRE(out);
    auto text = crypto::random_uuid_v4_string();
    if (!text) return fail(err, text.error());
    return put_fixed_text(*text, out, err);
  });
}

}  // extern "C"
