// SPDX-License-Identifier: Apache-2.0
// The signed content of a launch ticket (crypto/ticket.hpp signs and checks
// the ticket text). Read with dto::from_json<LaunchTicketPayload> (every member
// required, type text "struct LaunchTicketPayload"); written with
// dto::to_json_secret as compact JSON, the twelve members in the order below.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>

#include <korvane_proto/crypto/protected_token.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/dto/json_reader.hpp>

namespace korvane_proto::dto {

struct LaunchTicketPayload {
  std::string kid;             // signing key; must start with "lt-"
  std::string jti;             // ticket identifier
  std::string did;             // device identifier
  crypto::SecretString nonce;  // one-time value bound into the ticket (bearer material)
  std::string chn;             // release channel
  std::int32_t lbld = 0;       // launcher build
  std::string cver;            // client version text
  std::int32_t cbld = 0;       // client build
  std::string csha;            // SHA-256 digest text of the client
  std::string mfp;             // machine fingerprint hash
  std::int64_t iat = 0;        // issue time
  std::int64_t exp = 0;        // expiry time, same unit as iat

  // Move-only (the nonce is a secret); clone() is the explicit copy.
  [[nodiscard]] LaunchTicketPayload clone() const;

  // LaunchTicketPayload { kid: "lt-1", ..., nonce: "[REDACTED]", ... }: every
  // member in order, texts quoted and escaped, the nonce never shown.
  [[nodiscard]] std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const LaunchTicketPayload& p) { return os << p.debug_string(); }

  friend bool operator==(const LaunchTicketPayload&, const LaunchTicketPayload&) = default;
};

template <>
struct JsonRecord<LaunchTicketPayload> {
  static constexpr std::string_view name = "LaunchTicketPayload";
  static constexpr auto fields = std::tuple{
      field::required("kid", &LaunchTicketPayload::kid),   field::required("jti", &LaunchTicketPayload::jti),
      field::required("did", &LaunchTicketPayload::did),   field::required("nonce", &LaunchTicketPayload::nonce),
      field::required("chn", &LaunchTicketPayload::chn),   field::required("lbld", &LaunchTicketPayload::lbld),
      field::required("cver", &LaunchTicketPayload::cver), field::required("cbld", &LaunchTicketPayload::cbld),
      field::required("csha", &LaunchTicketPayload::csha), field::required("mfp", &LaunchTicketPayload::mfp),
      field::required("iat", &LaunchTicketPayload::iat),   field::required("exp", &LaunchTicketPayload::exp),
  };
};

}  // namespace korvane_proto::dto
