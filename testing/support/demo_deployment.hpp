// SPDX-License-Identifier: Apache-2.0
// The release fixtures that tests publish with, and whether the build under
// test is the demo deployment they are made for. Header-only: for test
// programs that link the installer's deployment settings (korvane_installer_config).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "support/process.hpp"
#include "win32/https_fetch.hpp"

namespace korvane::testing {

// testing/fixtures/root-launcher/KorvaneLauncher.exe of the source tree.
inline std::filesystem::path fixture_root_launcher() {
  return std::filesystem::path(KORVANE_SOURCE_DIR) / "testing/fixtures/root-launcher/KorvaneLauncher.exe";
}

// The owner-only copy of a fixture seed ("rel-202612", "rec-2026") in the
// build folder, as the publisher wants seed files.
inline std::filesystem::path fixture_seed(std::string_view kid) {
  return std::filesystem::path(KORVANE_BINARY_DIR) / "testing/keys" / (std::string(kid) + ".seed.hex");
}

// True when the build pins the fixture root launcher's digest.
inline bool pins_fixture_root_launcher() {
  return korvane::installer::deployment::kRootLauncherSha256 ==
         korvane_proto::crypto::sha256_hex(bytes(read_file(fixture_root_launcher())));
}

// True when the build's pinned release and revocation keys are the public
// halves of the fixture seeds.
inline bool pins_fixture_keys() {
  auto pub = [](std::string_view kid) {
    auto k = korvane_proto::crypto::Ed25519SigningKey::from_seed_text(read_file(fixture_seed(kid)));
    return k ? korvane_proto::crypto::hex_encode(k->public_key()) : std::string();
  };
  return korvane_proto::deployment::kReleasePubkeyHex == pub("rel-202612") &&
         korvane_proto::deployment::kRevocationPubkeyHex == pub("rec-2026");
}

// The payload text of the SignedEnvelope `document` (as the tests read
// documents they made: a broken one throws out of the test).
inline std::string envelope_payload(std::string_view document) {
  const auto env = nlohmann::json::parse(document);
  const auto raw = korvane_proto::crypto::base64_decode(env.at("payload_b64").get<std::string>()).value();
  return std::string(raw.begin(), raw.end());
}

// The Base64 signature of `payload` by the seed file `seed`, the way the
// publisher signs (the context string, then the payload bytes).
inline std::string envelope_signature_b64(const std::filesystem::path& seed, std::string_view payload) {
  const auto key = korvane_proto::crypto::Ed25519SigningKey::from_seed_text(read_file(seed)).value();
  std::vector<std::uint8_t> msg(korvane_proto::deployment::kEnvelopeContext.begin(),
                                korvane_proto::deployment::kEnvelopeContext.end());
  msg.insert(msg.end(), payload.begin(), payload.end());
  return korvane_proto::crypto::base64_encode(key.sign(msg));
}

// `payload` as a SignedEnvelope document signed by `seed` as `kid`.
inline std::string signed_document(const std::filesystem::path& seed, std::string_view kid, std::string_view payload) {
  return nlohmann::ordered_json{{"schema_version", 1},
                                {"kid", std::string(kid)},
                                {"payload_b64", korvane_proto::crypto::base64_encode(bytes(payload))},
                                {"sig_b64", envelope_signature_b64(seed, payload)}}
      .dump();
}

// The port the installer connects to, split from the download base URL as the
// installer does.
inline std::uint16_t deployment_port() {
  return korvane::installer::win32::split_https_url(korvane::installer::deployment::kDownloadBaseUrl).value().port;
}

}  // namespace korvane::testing
