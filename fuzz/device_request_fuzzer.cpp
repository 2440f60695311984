// SPDX-License-Identifier: Apache-2.0
// Device-request signatures. Input: part_a, part_b, the timestamp in decimal,
// part_c, the body and the signature text, separated by NUL bytes. Beyond no
// crash: the signed bytes are exactly the five values joined by line feeds
// behind the context string; a signature that verifies under the test key is
// the one that key makes (after the white space the check strips); the test
// key's own signature verifies, with the body or its digest, and with one
// bit changed it does not.
#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include <charconv>
#include <vector>

#include "fuzz_support.hpp"

namespace crypto = korvane_proto::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = korvane_fuzz::as_text(data, size);
  std::string_view field[6];
  for (int i = 0; i < 5; ++i) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos) return 0;
    field[i] = rest.substr(0, nul);
    rest.remove_prefix(nul + 1);
  }
  field[5] = rest;
  std::int64_t timestamp = 0;
  if (std::from_chars(field[2].data(), field[2].data() + field[2].size(), timestamp).ec != std::errc{}) return 0;
  const auto [part_a, part_b, part_c, body, signature] = std::tuple{field[0], field[1], field[3], field[4], field[5]};
  const std::string digest = crypto::sha256_hex(korvane_fuzz::as_bytes(body));

  const crypto::DeviceRequestParts parts{.part_a = part_a, .part_b = part_b, .timestamp = timestamp, .part_c = part_c};
  const auto bytes = crypto::build_device_req_signing_bytes(parts, digest);
  std::string expected(korvane_proto::deployment::kDeviceReqContext.begin(),
                       korvane_proto::deployment::kDeviceReqContext.end());
  expected.append(part_a).append("\n").append(part_b).append("\n").append(std::to_string(timestamp));
  expected.append("\n").append(part_c).append("\n").append(digest);
  KV_FUZZ_CHECK(korvane_fuzz::as_text(bytes.data(), bytes.size()) == expected, "the signed bytes are laid out as fixed");

  const auto& key = korvane_fuzz::fixture_key("rec-2026.seed.hex");
  const std::string ours = crypto::sign_device_request(key, parts, korvane_fuzz::as_bytes(body));
  KV_FUZZ_CHECK(ours == crypto::sign_device_request_with_hash(key, parts, digest),
                "signing the body is signing its digest");
  if (crypto::verify_device_request(key.public_key(), parts, korvane_fuzz::as_bytes(body), signature)) {
    KV_FUZZ_CHECK(crypto::trim_unicode_whitespace(signature) == ours, "a verified signature is the test key's");
  }
  KV_FUZZ_CHECK(crypto::verify_device_request(key.public_key(), parts, korvane_fuzz::as_bytes(body), ours).has_value(),
                "the test key's signature verifies");
  KV_FUZZ_CHECK(crypto::verify_device_request_with_hash(key.public_key(), parts, digest, ours).has_value(),
                "the test key's signature verifies with the digest");
  std::string tampered = ours;
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  KV_FUZZ_CHECK(!crypto::verify_device_request(key.public_key(), parts, korvane_fuzz::as_bytes(body), tampered),
                "a changed signature does not verify");
  return 0;
}
