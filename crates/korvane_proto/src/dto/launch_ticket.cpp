// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/launch_ticket.hpp>

namespace korvane_proto::dto {
namespace {

// The text in double quotes with quote, backslash and control characters
// escaped, so a diagnostic line cannot be broken or forged by a member.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Taken as unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20 where char is
    // signed.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

LaunchTicketPayload LaunchTicketPayload::clone() const {
  // The values are matched by position, so they must follow the declaration order; two swapped
  // texts would still compile.
  return LaunchTicketPayload{kid, jti, did, nonce.clone(), chn, lbld, cver, cbld, csha, mfp, iat, exp};
}

std::string LaunchTicketPayload::debug_string() const {
  std::string out = "LaunchTicketPayload { kid: ";
  append_quoted(out, kid);
  out += ", jti: ";
  append_quoted(out, jti);
  out += ", did: ";
  append_quoted(out, did);
  out += ", nonce: \"[REDACTED]\", chn: ";
  append_quoted(out, chn);
  out += ", lbld: " + std::to_string(lbld) + ", cver: ";
  append_quoted(out, cver);
  out += ", cbld: " + std::to_string(cbld) + ", csha: ";
  append_quoted(out, csha);
  out += ", mfp: ";
  append_quoted(out, mfp);
  out += ", iat: " + std::to_string(iat) + ", exp: " + std::to_string(exp) + " }";
  return out;
}

}  // namespace korvane_proto::dto
