// SPDX-License-Identifier: Apache-2.0
// Built with ticket.cpp and device_request.cpp compiled against a deployment
// header generated from other settings (see CMakeLists.txt): what they sign
// and accept must follow those settings.
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane_proto::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks that tickets and device requests follow the deployment settings they were compiled with.
// Each test signs with the configured context and expects success, then signs the same content
// with the demo context and expects an invalid signature. The context strings are spelled out here
// instead of being read from the header, so the first test can compare the generated header with
// independent values.
constexpr std::string_view kOtherTicketContext = "ACME-GAME-TICKET1:";
constexpr std::string_view kOtherDeviceContext = "ACME-DEVICE-RQ:";
// The demo deployment's contexts (the default settings).
constexpr std::string_view kDemoTicketContext = "KORVANE-TICKET-V1:";
constexpr std::string_view kDemoDeviceContext = "KORVANE-DEVREQ:";

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Joins the context and the message with no separator, the same layout that is signed.
Bytes cat(std::string_view a, std::string_view b) { return bytes_of(std::string(a) + std::string(b)); }

Ed25519SigningKey fixture_key(const char* name) {
  // Fixture keys are found from the source directory, so the test doesn't depend on its working
  // directory.
  std::ifstream in(std::filesystem::path(KORVANE_SOURCE_DIR) / "testing/fixtures/keys" / name);
  std::stringstream text;
  text << in.rdbuf();
  auto key = Ed25519SigningKey::from_seed_text(text.str());
  // ASSERT can't be used in a function that returns a value, so the failure is recorded here and
  // the function still has to return some key.
  EXPECT_TRUE(key) << name << ": " << key.error().display();
  return key ? std::move(*key) : Ed25519SigningKey::from_seed(Bytes(32, 0)).value();
}

dto::LaunchTicketPayload payload() {
  // The validity window runs from 10 to 20, and the test below verifies at 15 with no skew.
  return {.kid = "lt-202612", .jti = "j", .did = "d", .nonce = SecretString("n"), .chn = "release", .lbld = 1,
          .cver = "1", .cbld = 2, .csha = "c", .mfp = "m", .iat = 10, .exp = 20};
}

TEST(OtherDeployment, HeaderCarriesTheOtherSettings) {
  EXPECT_EQ(std::string(deployment::kTicketContext.begin(), deployment::kTicketContext.end()), kOtherTicketContext);
  EXPECT_EQ(std::string(deployment::kDeviceReqContext.begin(), deployment::kDeviceReqContext.end()), kOtherDeviceContext);
  // Ties the pinned public key to the fixture seed. If they drifted apart, the tickets signed
  // below would fail for a reason unrelated to the contexts.
  EXPECT_EQ(deployment::kTicketPubkeyHex, hex_encode(fixture_key("lt-other-deployment.seed.hex").public_key()));
}

TEST(OtherDeployment, TicketsSignAndVerifyWithTheseSettingsOnly) {
  const Ed25519SigningKey issuer = fixture_key("lt-other-deployment.seed.hex");
  const auto keys = pinned_ticket_pubkeys().value();
  // Exactly one pinned key means that a ticket from another issuer has no second key to match.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].pubkey(), issuer.public_key());

  const std::string ticket(sign_launch_ticket(issuer, payload()).value().expose());
  // The part before the dot is the Base64 payload, and those characters, not the JSON, are what
  // gets signed.
  const std::string P = ticket.substr(0, ticket.find('.'));
  // Rebuilds the signed bytes by hand and verifies them directly, so signing is checked without
  // relying on the ticket verifier.
  EXPECT_TRUE(ed25519_verify_strict(issuer.public_key(), cat(kOtherTicketContext, P),
                                    base64_decode(ticket.substr(ticket.find('.') + 1)).value()));
  auto ok = verify_launch_ticket(ticket, keys, 15, 0);
  ASSERT_TRUE(ok) << ok.error().display();
  // The payload has to survive the trip through JSON and Base64 with every compared field
  // unchanged.
  EXPECT_EQ(*ok, payload());

  // What the demo deployment issues: its key, its context.
  const Ed25519SigningKey demo = fixture_key("lt-202612.seed.hex");
  // The demo ticket is put together by hand, because sign_launch_ticket would use this build's
  // context.
  const std::string json(dto::to_json_secret(payload()).value().view());
  const std::string demo_p = base64_encode(bytes_of(json));
  const std::string demo_ticket = demo_p + "." + base64_encode(demo.sign(cat(kDemoTicketContext, demo_p)));
  // The payload is the one accepted above, so its kid finds the pinned key and the refusal comes
  // from the signature. Checking the signature alone also keeps the clock out of the result.
  EXPECT_EQ(verify_launch_ticket_signature_only(demo_ticket, keys).error().display(), "invalid signature");
  // The demo context with this deployment's key, too.
  const std::string mixed = demo_p + "." + base64_encode(issuer.sign(cat(kDemoTicketContext, demo_p)));
  // Here the key is right and only the context differs, so this shows that the context by itself
  // is enough to refuse a ticket.
  EXPECT_EQ(verify_launch_ticket_signature_only(mixed, keys).error().display(), "invalid signature");
}

TEST(OtherDeployment, DeviceRequestsUseThisContext) {
  // Has the length of a SHA-256 digest in hex. The functions take the hash as text, so no body is
  // needed.
  const std::string digest(64, 'd');
  // The three parts and the decimal timestamp each end in a newline, and the digest closes the
  // message without one. The negative timestamp shows that the sign is kept.
  EXPECT_EQ(build_device_req_signing_bytes({.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, digest),
            cat(kOtherDeviceContext, "A\nB\n-5\nC\n" + digest));

  const Ed25519SigningKey key = Ed25519SigningKey::from_seed(Bytes(32, 3)).value();
  const std::string sig =
      sign_device_request_with_hash(key, {.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, digest);
  // Verification rebuilds the message from the same fields, so this is the baseline for the
  // refusal below.
  EXPECT_TRUE(verify_device_request_with_hash(
      key.public_key(), {.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, digest, sig));
  // Same key, fields and digest, with only the context exchanged, so nothing else can explain the
  // invalid signature.
  const std::string demo_sig = base64_encode(key.sign(cat(kDemoDeviceContext, "A\nB\n-5\nC\n" + digest)));
  EXPECT_EQ(verify_device_request_with_hash(
                key.public_key(), {.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, digest, demo_sig)
                .error()
                .display(),
            "invalid signature");
}

}  // namespace
}  // namespace korvane_proto::crypto
