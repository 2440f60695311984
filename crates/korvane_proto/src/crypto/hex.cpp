// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/hex.hpp>

#include <algorithm>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/text/utf8.hpp>

#include "dto/debug_text.hpp"

namespace korvane_proto::crypto {
namespace {

// Converts bytes to lower-case hex and hex of either case back to bytes, for plain and for secret
// containers. The two decoders size their container first and let hex_decode_to fill it in place,
// while the two encoders share append_hex in the same way. Decoding stops at the first bad digit
// and reports it through quote_char, which keeps the message printable whatever the input bytes
// were. decode_hex_32 chains the steps for fixed-size values: trim, decode, check the length, copy
// into an array.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that starts at text[i], in single quotes: the UTF-8
// character when one starts there, else the byte read as the code point of
// the same value; escaped where it would not print.
std::string quote_char(std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[i]);
  std::uint32_t cp = c;
  // Guesses the length from the lead byte. Continuation bytes and 0xC0 or 0xC1 cannot start a
  // character and count as 1; larger impossible leads such as 0xFF get 4 but fail the validity
  // test below.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  if (len > 1 && i + len <= text.size() && korvane_proto::text::is_valid_utf8(text.substr(i, len))) {
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  std::string body;
  switch (cp) {
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\0': body = "\\0"; break;
    default:
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && dto::detail::debug_escaped(cp))) {
        body = "\\u{";
        int shift = 20;
        while (shift > 0 && (cp >> shift) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) body += kHex[(cp >> shift) & 0xF];
        body += '}';
      } else if (cp < 0x80) {
        body.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        // Encodes anew because cp may come from a stray byte: a lone 0xE9 comes out as C3 A9, so
        // the message stays valid UTF-8.
        body.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        body.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        // A stray byte is at most 0xFF, so a code point this high can only come from a sequence
        // that was decoded above.
        body.append(text.substr(i, len));  // a well-formed sequence, as it stands
      }
  }
  return "'" + body + "'";
}

// Length of the Unicode White_Space character at the start of s, or 0.
std::size_t ws_prefix(std::string_view s) {
  // Reads past the end yield 0, which no pattern below contains, so a character cut short simply
  // does not match.
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // From here on the patterns are the UTF-8 forms of U+0085 and U+00A0, U+1680, U+2000 to U+200A
  // with U+2028, U+2029 and U+202F, then U+205F and U+3000.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Length of the White_Space character that ends s, or 0.
std::size_t ws_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    // The match must fill the whole tail. For " a" the two-byte tail starts with a space, but its
    // length 1 is not 2, so nothing is trimmed.
    if (ws_prefix(tail) == n) return n;
  }
  return 0;
}

}  // namespace

// Returns a view into the caller's text without copying, so that text must outlive the result.
// Text of nothing but white space gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (std::size_t n = ws_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = ws_suffix(text)) text.remove_suffix(n);
  return text;
}

namespace {
template <class Str>
void append_hex(Str& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserving the full size up front avoids regrowth, which would copy the digits of a secret from
  // block to block.
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

SecretString hex_encode_secret(std::span<const std::uint8_t> bytes) {
  SecretString out;
  append_hex(out.storage(), bytes);
  return out;
}

namespace {
// The one hex decoding rule: writes text.size() / 2 bytes to `out`, digit by
// digit, so the caller's container is the only place the bytes ever are.
std::expected<void, ProtoError> hex_decode_to(std::string_view text, std::uint8_t* out) {
  // Checked before any digit, so "abz" is reported for its length and not for the z. It also makes
  // text[i + 1] valid throughout the loop.
  if (text.size() % 2 != 0) return std::unexpected(ProtoError::Hex{"Odd number of digits"});
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0)
      return std::unexpected(ProtoError::Hex{"Invalid character " + quote_char(text, i) +
                                             " at position " + std::to_string(i)});
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0)
      return std::unexpected(ProtoError::Hex{"Invalid character " +
                                             quote_char(text, i + 1) + " at position " +
                                             std::to_string(i + 1)});
    // High digit first: "2f" gives 2 << 4 | 15 = 47. After an error the bytes written so far stay
    // in the buffer, which both callers then discard.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}
}  // namespace

std::expected<std::vector<std::uint8_t>, ProtoError> hex_decode(std::string_view text) {
  // An odd length rounds down here and is refused by the next call; empty text gives an empty
  // vector and no error.
  std::vector<std::uint8_t> out(text.size() / 2);
  KV_TRY_VOID(hex_decode_to(text, out.data()));
  return out;
}

std::expected<SecretBytes, ProtoError> hex_decode_secret(std::string_view text) {
  SecretBytes out(text.size() / 2);
  KV_TRY_VOID(hex_decode_to(text, out.data()));
  return out;
}

// The word in what goes into the message, as in "expected 32 hex bytes, got 31".
std::expected<void, ProtoError> require_32_bytes(std::size_t n, std::string_view what) {
  if (n == 32) return {};
  return std::unexpected(
      ProtoError::InvalidFormat{"expected 32 " + std::string(what) + " bytes, got " + std::to_string(n)});
}

std::expected<std::array<std::uint8_t, 32>, ProtoError> to_array_32(std::span<const std::uint8_t> bytes,
                                                                   std::string_view what) {
  // Has to come before the copy, which would run past the fixed array if given more than 32 bytes.
  KV_TRY_VOID(require_32_bytes(bytes.size(), what));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Needs exactly 64 digits once the ends are trimmed; white space between digits is still an
// invalid character. Empty text decodes to no bytes and fails on length, with "got 0".
std::expected<std::array<std::uint8_t, 32>, ProtoError> decode_hex_32(std::string_view text) {
  // Used for keys and seeds: the intermediate copy wipes itself on every path.
  KV_TRY(const SecretBytes bytes, hex_decode_secret(trim_unicode_whitespace(text)));
  return to_array_32(bytes.span(), "hex");
}

}  // namespace korvane_proto::crypto
