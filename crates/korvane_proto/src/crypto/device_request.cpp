// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/device_request.hpp>

#include <algorithm>
#include <charconv>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {

// Signs and verifies device requests with Ed25519 over one byte string that both directions build
// here, so they cannot drift apart. It holds the deployment's context, then part_a, part_b, the
// decimal timestamp and part_c, each followed by a line feed, and last the body digest without
// one. The functions that take a body hash it and pass on to those that take a digest. A signature
// travels as unpadded URL-safe Base64.
std::vector<std::uint8_t> build_device_req_signing_bytes(const DeviceRequestParts& request,
                                                         std::string_view body_sha256_hex) {
  char ts[20];  // "-9223372036854775808" is the longest
  // to_chars writes no terminator, so the length comes from the end pointer.
  const std::size_t ts_len =
      static_cast<std::size_t>(std::to_chars(ts, ts + sizeof ts, request.timestamp).ptr - ts);

  // The 4 is for the line feeds. The copies below write through a raw pointer and never grow the
  // vector, so a new piece must be added to this sum too.
  std::vector<std::uint8_t> out(deployment::kDeviceReqContext.size() + request.part_a.size() + request.part_b.size() +
                                ts_len + request.part_c.size() + body_sha256_hex.size() + 4);
  std::uint8_t* at = std::copy(deployment::kDeviceReqContext.begin(), deployment::kDeviceReqContext.end(), out.data());
  for (const std::string_view piece : {request.part_a, request.part_b, std::string_view(ts, ts_len), request.part_c}) {
    at = std::copy(piece.begin(), piece.end(), at);
    *at++ = '\n';
  }
  std::copy(body_sha256_hex.begin(), body_sha256_hex.end(), at);
  return out;
}

std::string sign_device_request_with_hash(const Ed25519SigningKey& key, const DeviceRequestParts& request,
                                          std::string_view body_sha256_hex) {
  return base64_encode(key.sign(build_device_req_signing_bytes(request, body_sha256_hex)));
}

std::string sign_device_request(const Ed25519SigningKey& key, const DeviceRequestParts& request,
                                std::span<const std::uint8_t> body) {
  return sign_device_request_with_hash(key, request, sha256_hex(body));
}

// Trims and decodes the signature, then checks its length and the key before the signed bytes are
// rebuilt.
std::expected<void, ProtoError> verify_device_request_with_hash(const Ed25519PublicKey& public_key,
                                                                const DeviceRequestParts& request,
                                                                std::string_view body_sha256_hex,
                                                                std::string_view signature) {
  // One answer for every failure: a malformed text is a bad signature, not a
  // Base64 error.
  auto sig = base64_decode(trim_unicode_whitespace(signature));
  // The order matters: size() may only be read once decoding has succeeded.
  if (!sig || sig->size() != kEd25519SignatureSize) return std::unexpected(ProtoError::InvalidSignature{});
  if (!ed25519_point_decodes(public_key)) return std::unexpected(ProtoError::InvalidSignature{});
  return ed25519_verify_strict(public_key, build_device_req_signing_bytes(request, body_sha256_hex), *sig);
}

std::expected<void, ProtoError> verify_device_request(const Ed25519PublicKey& public_key,
                                                      const DeviceRequestParts& request,
                                                      std::span<const std::uint8_t> body, std::string_view signature) {
  return verify_device_request_with_hash(public_key, request, sha256_hex(body), signature);
}

}  // namespace korvane_proto::crypto
