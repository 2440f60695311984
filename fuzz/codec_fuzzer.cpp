// SPDX-License-Identifier: Apache-2.0
// Base64 (the library's unpadded base64url form) and hexadecimal text, and
// the 32-byte key texts built on them. Input: any text. Beyond no crash:
// decoding is exact (a text that decodes is the encoding of its bytes; hex in
// either case), the secret decoders agree with the plain ones on result and
// error, and encoding the input's bytes decodes back to them.
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/keys.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include "fuzz_support.hpp"

namespace {

namespace crypto = korvane_proto::crypto;

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

template <class Plain, class Secret>
void check_secret_agrees(const Plain& plain, const Secret& secret) {
  KV_FUZZ_CHECK(plain.has_value() == secret.has_value(), "the secret decoder accepts what the plain one accepts");
  if (plain) {
    KV_FUZZ_CHECK(same_bytes(*plain, secret->span()), "the secret decoder gives the same bytes");
  } else {
    KV_FUZZ_CHECK(plain.error() == secret.error(), "the secret decoder gives the same error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = korvane_fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  auto b64 = crypto::base64_decode(text);
  if (b64) KV_FUZZ_CHECK(crypto::base64_encode(*b64) == text, "a Base64 text that decodes is its bytes' encoding");
  check_secret_agrees(b64, crypto::base64_decode_secret(text));

  auto hex = crypto::hex_decode(text);
  if (hex) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    KV_FUZZ_CHECK(crypto::hex_encode(*hex) == lower, "a hex text that decodes is its bytes' encoding, any case");
  }
  check_secret_agrees(hex, crypto::hex_decode_secret(text));

  auto encoded = crypto::base64_encode(bytes);
  auto back = crypto::base64_decode(encoded);
  KV_FUZZ_CHECK(back && same_bytes(*back, bytes), "Base64 of any bytes decodes to them");
  auto hex_back = crypto::hex_decode(crypto::hex_encode(bytes));
  KV_FUZZ_CHECK(hex_back && same_bytes(*hex_back, bytes), "hex of any bytes decodes to them");
  KV_FUZZ_CHECK(crypto::hex_encode_secret(bytes).view() == crypto::hex_encode(bytes), "secret hex text is the same");

  auto h32 = crypto::decode_hex_32(text);
  if (h32) {
    auto plain = crypto::hex_decode(crypto::trim_unicode_whitespace(text));
    KV_FUZZ_CHECK(plain && same_bytes(*plain, *h32), "decode_hex_32 is hex_decode of the trimmed text");
  }
  auto key = crypto::decode_key_32(text);
  check_secret_agrees(key.transform([](const std::array<std::uint8_t, 32>& a) { return std::vector(a.begin(), a.end()); }),
                      crypto::decode_secret_key_32(text));
  return 0;
}
