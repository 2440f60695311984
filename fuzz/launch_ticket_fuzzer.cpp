// SPDX-License-Identifier: Apache-2.0
// Launch tickets. Input: the ticket text. Beyond no crash: a ticket that
// verifies against the build's pinned ticket key is byte for byte the ticket
// that the test key makes for its payload (nothing else can verify); the
// time check refuses exactly what its rule refuses; and the payload part,
// when it reads, round-trips, and signed by the test key it verifies to the
// same payload while a ticket with one signature bit changed does not.
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ticket.hpp>

#include <limits>

#include "fuzz_support.hpp"

namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using korvane_proto::ProtoError;

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

const crypto::Ed25519SigningKey& ticket_key() { return korvane_fuzz::fixture_key("lt-202612.seed.hex"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ticket = korvane_fuzz::as_text(data, size);

  if (auto payload = crypto::verify_launch_ticket_signature_only(ticket, korvane_fuzz::pinned_ticket_keys())) {
    KV_FUZZ_CHECK(payload->kid == crypto::kTicketKid, "a verified ticket names the pinned kid");
    auto resigned = crypto::sign_launch_ticket(ticket_key(), *payload);
    KV_FUZZ_CHECK(resigned && resigned->expose() == ticket, "a verified ticket was made by the test key");
    // The times, at a few clocks around the ticket's own.
    for (const std::int64_t now : {payload->iat, payload->exp, sat_add(payload->exp, 1), sat_add(payload->iat, -1)}) {
      for (const std::int64_t skew : {std::int64_t{0}, std::int64_t{60}}) {
        auto checked = crypto::verify_launch_ticket(ticket, korvane_fuzz::pinned_ticket_keys(), now, skew);
        const bool ok = payload->exp >= payload->iat && now <= sat_add(payload->exp, skew) &&
                        payload->iat <= sat_add(now, skew);
        KV_FUZZ_CHECK(checked.has_value() == ok, "the time check follows its rule");
        if (checked) KV_FUZZ_CHECK(*checked == *payload, "the time check returns the verified payload");
      }
    }
  }

  // The payload part as a record, then through the test key.
  const std::string_view p = ticket.substr(0, ticket.find('.'));
  auto bytes = crypto::base64_decode(p);
  if (!bytes) return 0;
  const std::string_view json = korvane_fuzz::as_text(bytes->data(), bytes->size());
  if (!korvane_fuzz::check_round_trip<dto::LaunchTicketPayload>(json)) return 0;
  auto payload = dto::from_json<dto::LaunchTicketPayload>(json);
  payload->kid = std::string(crypto::kTicketKid);
  auto signed_ticket = crypto::sign_launch_ticket(ticket_key(), *payload);
  KV_FUZZ_CHECK(signed_ticket.has_value(), "a payload that reads signs");
  auto verified = crypto::verify_launch_ticket_signature_only(signed_ticket->expose(), korvane_fuzz::pinned_ticket_keys());
  KV_FUZZ_CHECK(verified && *verified == *payload, "a ticket of the test key verifies to its payload");
  std::string tampered(signed_ticket->expose());
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  auto refused = crypto::verify_launch_ticket_signature_only(tampered, korvane_fuzz::pinned_ticket_keys());
  KV_FUZZ_CHECK(!refused, "a ticket with a changed signature does not verify");
  return 0;
}
