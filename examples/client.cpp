// SPDX-License-Identifier: Apache-2.0
// The game client's side of a launch, on korvane_proto: decode the
// launcher's grant frame (read from a file in place of the pipe), check that
// it answers this client's hello, and verify its launch ticket with the
// ticket key pinned in the library.
//
//   korvane-example-client CLIENT_NONCE FRAME_FILE
//
// Exit status 0 when the grant is accepted; 1 with one line on stderr when it
// is refused (what the client would send back in its client_ack).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/ticket.hpp>
#include <korvane_proto/dto/pipe.hpp>

namespace kp = korvane_proto;

namespace {

int refuse(const std::string& why) {
  std::fprintf(stderr, "korvane-example-client: grant refused: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: korvane-example-client CLIENT_NONCE FRAME_FILE\n", stderr);
    return 2;
  }
  const std::string_view client_nonce = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> frame{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  auto message = kp::dto::decode_pipe_frame(frame);
  if (!message) return refuse(message.error().display());
  const auto* grant = message->get<kp::dto::LaunchGrant>();
  if (grant == nullptr) return refuse("expected launch_grant, got " + std::string(message->type()));
  if (grant->echo_nonce != client_nonce) return refuse("the grant answers another hello");

  auto keys = kp::crypto::pinned_ticket_pubkeys();
  if (!keys) return refuse(keys.error().display());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto payload = kp::crypto::verify_launch_ticket(grant->ticket.expose(), *keys, now, 60);
  if (!payload) return refuse(payload.error().display());
  if (payload->nonce.view() != grant->ticket_nonce.expose()) return refuse("ticket nonce does not match the grant");

  std::printf("ticket %s accepted: device %s, channel %s, account %s (%s)\n", payload->jti.c_str(),
              payload->did.c_str(), payload->chn.c_str(), grant->account.username().c_str(),
              std::string(grant->account.kind_name()).c_str());
  return 0;
}
