// SPDX-License-Identifier: Apache-2.0
// The launcher's side of a launch, on korvane_proto:
//   1. load the device vault, or create it on first run;
//   2. sign a device request (what the launcher sends the service to ask
//      for a launch ticket) with the device key;
//   3. take the ticket the service answers with -- here signed on the spot
//      with an issuer seed, standing in for the service;
//   4. build the launch grant for the client's hello and encode it as a
//      pipe frame (written to a file in place of the pipe).
//
//   korvane-example-launcher VAULT_FILE ISSUER_SEED_FILE CLIENT_NONCE FRAME_OUT
//
// Exit status 0, or 1 with one line on stderr.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/device_request.hpp>
#include <korvane_proto/crypto/keygen.hpp>
#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/vault/device_vault.hpp>
#include <korvane_proto/version.hpp>

namespace kp = korvane_proto;

namespace {

int fail(std::string_view step, const kp::ProtoError& e) {
  std::fprintf(stderr, "korvane-example-launcher: %.*s: %s\n", static_cast<int>(step.size()), step.data(),
               e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: korvane-example-launcher VAULT_FILE ISSUER_SEED_FILE CLIENT_NONCE FRAME_OUT\n", stderr);
    return 2;
  }
  const std::string vault_path = argv[1];
  const std::string client_nonce = argv[3];
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // 1. The device's identity. load_or_create is safe against a second
  // launcher starting at the same moment: both get the one vault on disk.
  auto vault = kp::vault::device_vault::load_or_create(vault_path);
  if (!vault) return fail("device vault", vault.error());

  // 2. The request for a ticket, signed with the device key. The service
  // checks it with the public key it registered for this device.
  const std::string body = R"({"channel":"release","client_build":18})";
  const std::string_view device = vault->device_id ? std::string_view(*vault->device_id) : vault->install_id;
  const auto signing_key = vault->signing_key();
  const std::span<const std::uint8_t> body_bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::string signature = kp::crypto::sign_device_request(
      signing_key, {.part_a = "POST", .part_b = "/v1/launch-tickets", .timestamp = now, .part_c = device}, body_bytes);
  if (auto ok = kp::crypto::verify_device_request(
          vault->pubkey_bytes(), {.part_a = "POST", .part_b = "/v1/launch-tickets", .timestamp = now, .part_c = device},
          body_bytes, signature);
      !ok)
    return fail("device request", ok.error());

  // 3. The service's answer: a ticket for this device and machine.
  std::ifstream seed_file(argv[2]);
  const std::string seed_text{std::istreambuf_iterator<char>(seed_file), std::istreambuf_iterator<char>()};
  auto issuer = kp::crypto::Ed25519SigningKey::from_seed_text(seed_text);
  if (!issuer) return fail("issuer seed", issuer.error());
  auto ticket_nonce = kp::crypto::random_b64url_32();
  if (!ticket_nonce) return fail("ticket nonce", ticket_nonce.error());
  auto jti = kp::crypto::random_uuid_v4_string();
  if (!jti) return fail("ticket id", jti.error());
  kp::dto::LaunchTicketPayload payload;
  payload.kid = std::string(kp::crypto::kTicketKid);
  payload.jti = *jti;
  payload.did = std::string(device);
  payload.nonce = kp::crypto::SecretString(*ticket_nonce);
  payload.chn = "release";
  payload.lbld = KORVANE_PROTO_VERSION_TWEAK;
  payload.cver = KORVANE_PROTO_VERSION;
  payload.cbld = KORVANE_PROTO_VERSION_TWEAK;
  payload.csha = std::string(64, '0');
  payload.mfp = vault->machine_fp_hash();
  payload.iat = now;
  payload.exp = now + 300;
  auto ticket = kp::crypto::sign_launch_ticket(*issuer, payload);
  if (!ticket) return fail("launch ticket", ticket.error());

  // 4. The grant for the client's hello, as one pipe frame.
  kp::dto::LaunchGrant grant;
  grant.echo_nonce = client_nonce;
  grant.ticket = std::move(*ticket);
  grant.ticket_nonce = kp::crypto::ProtectedToken(*ticket_nonce);
  grant.account = kp::dto::AccountGrant::offline("Player");
  grant.launch_config.assets_dir = "assets";
  grant.launch_config.api_url = std::string(kp::deployment::kApiBaseUrl);
  grant.launch_config.machine_fp_hash = payload.mfp;
  auto frame = kp::dto::encode_pipe_frame(kp::dto::PipeMessage{std::move(grant)});
  if (!frame) return fail("pipe frame", frame.error());

  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(frame->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "korvane-example-launcher: cannot write %s\n", argv[4]);
    return 1;
  }
  std::printf("device %s (key %s) signed its request; grant frame of %zu bytes\n", std::string(device).c_str(),
              vault->pubkey_hex().c_str(), frame->size());
  return 0;
}
