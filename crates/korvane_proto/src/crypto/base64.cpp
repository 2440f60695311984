// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/base64.hpp>

#include <array>
#include <bit>
#include <cstring>

#include <korvane_proto/result.hpp>

namespace korvane_proto::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr unsigned char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

// The symbol values already shifted to their place in a quad's 24 bits, one
// table per position; an invalid symbol sets bit 31 in each, so one test per
// quad finds any.
constexpr std::uint32_t kInvalidBit = 0x80000000u;
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = kTable[c] == kInvalid ? kInvalidBit : std::uint32_t{kTable[c]} << shift;
  return t;
}
constexpr auto kAt0 = make_shifted(18);
constexpr auto kAt1 = make_shifted(12);
constexpr auto kAt2 = make_shifted(6);
constexpr auto kAt3 = make_shifted(0);

ProtoError invalid_symbol(std::size_t offset, unsigned char b) {
  return ProtoError::Base64{"Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

// Room for any text of `len` characters: whole quads and one final quad.
constexpr std::size_t max_decoded(std::size_t len) { return (len / 4 + 1) * 3; }

// The one decoding rule, writing to `out` (max_decoded(text.size()) bytes)
// directly, so the caller's container is the only place the bytes ever are;
// returns the decoded length. Whole quads store their bytes a word at a time,
// the spare bytes overwritten by what follows (max_decoded leaves room).
// Faults are reported in the order a strict decoder meets them: a stray last
// byte of a length-1-mod-4 text first (a trailing line feed reads as what it
// is), then the first bad symbol of the leading whole quads, then the final
// quad's padding and symbols, its length, padding at all, and stray bits.
std::expected<std::size_t, ProtoError> base64_decode_to(std::string_view text, std::uint8_t* out) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t len = text.size();
  if (len == 0) return 0;

  const std::size_t rem = len % 4;
  if (rem == 1 && at(len - 1) != kPad && kTable[at(len - 1)] == kInvalid) return std::unexpected(invalid_symbol(len - 1, at(len - 1)));

  const std::size_t head = rem == 0 ? len - 4 : len - rem;  // leading whole quads
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto quad = [&](std::size_t i) { return kAt0[p[i]] | kAt1[p[i + 1]] | kAt2[p[i + 2]] | kAt3[p[i + 3]]; };
  const auto first_invalid = [&](std::size_t i, std::size_t count) {
    for (std::size_t j = i;; ++j)
      if (j + 1 == i + count || kTable[p[j]] == kInvalid) return invalid_symbol(j, p[j]);
  };
  std::size_t i = 0;
  // Two quads at a time: six bytes, most significant first, and two spare.
  for (; i + 8 <= head; i += 8, n += 6) {
    const std::uint32_t v = quad(i), w = quad(i + 4);
    if (((v | w) & kInvalidBit) != 0) return std::unexpected(first_invalid(i, 8));
    std::uint64_t bytes = (std::uint64_t{v} << 40) | (std::uint64_t{w} << 16);
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    std::memcpy(out + n, &bytes, sizeof bytes);
  }
  for (; i < head; i += 4, n += 3) {
    const std::uint32_t v = quad(i);
    if ((v & kInvalidBit) != 0) return std::unexpected(first_invalid(i, 4));
    std::uint32_t bytes = v << 8;
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    std::memcpy(out + n, &bytes, sizeof bytes);
  }

  // Final quad (1 to 4 bytes).
  std::size_t morsels = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint32_t acc = 0;
  for (std::size_t k = 0; head + k < len; ++k) {
    const unsigned char b = at(head + k);
    if (b == kPad) {
      if (k < 2) return std::unexpected(invalid_symbol(head + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(head + first_pad, kPad));
    const std::uint8_t m = kTable[b];
    if (m == kInvalid) return std::unexpected(invalid_symbol(head + k, b));
    last_symbol = b;
    acc = (acc << 6) | m;
    ++morsels;
  }
  if (morsels < 2) return std::unexpected(ProtoError::Base64{"Invalid input length: " + std::to_string(head + morsels)});
  if (pads > 0) return std::unexpected(ProtoError::Base64{"Invalid padding"});

  const std::size_t bits = morsels * 6;
  const std::size_t out_bytes = bits / 8;
  const std::size_t spare = bits - out_bytes * 8;
  if ((acc & ((1u << spare) - 1)) != 0)
    return std::unexpected(ProtoError::Base64{"Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                                              std::to_string(head + morsels - 1) + "."});
  acc >>= spare;
  for (std::size_t k = out_bytes; k > 0; --k) out[n++] = static_cast<std::uint8_t>(acc >> (8 * (k - 1)));
  return n;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ProtoError> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(max_decoded(text.size()));
  KV_TRY(const std::size_t n, base64_decode_to(text, out.data()));
  out.resize(n);
  return out;
}

std::expected<SecretBytes, ProtoError> base64_decode_secret(std::string_view text) {
  SecretBytes buf(max_decoded(text.size()));
  KV_TRY(const std::size_t n, base64_decode_to(text, buf.data()));
  if (n == buf.size()) return buf;
  return SecretBytes::copy_of(buf.span().first(n));  // `buf` is wiped on its way out
}

}  // namespace korvane_proto::crypto
