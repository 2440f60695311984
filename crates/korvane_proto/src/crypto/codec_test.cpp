// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/constant_time.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/deployment.hpp>

#include <gtest/gtest.h>

#include <korvane_proto/crypto/random.hpp>

namespace korvane_proto::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the Base64 and hex codecs, 32-byte key parsing, constant-time comparison, the pinned keys
// and the random source by their results and exact error texts. The outcome helpers flatten a
// decode result to one string, either OK plus lower-case hex or the error's display text, so one
// table row can hold success or failure. With an overload for plain and one for secret bytes, the
// same row runs through both variants of a decoder, which must agree to the letter. Success is
// printed with hex_encode, so the Base64 and key tests depend on it too.
std::string outcome(const std::expected<Bytes, ProtoError>& r) { return r ? "OK " + hex_encode(*r) : r.error().display(); }
std::string outcome(const std::expected<SecretBytes, ProtoError>& r) {
  return r ? "OK " + hex_encode(r->span()) : r.error().display();
}
// A template because only hex_encode(*r) has to compile, so the results of decode_hex_32 and
// decode_key_32 both fit.
template <class T>
std::string outcome32(const std::expected<T, ProtoError>& r) { return r ? "OK " + hex_encode(*r) : r.error().display(); }

// The bytes 0x00 to 0x1f. Its 64 characters are also valid Base64, which would read them as 48
// bytes; the key tests rely on that double reading.
const std::string k32Hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Covers each remainder of the length by three and both symbols that differ from standard Base64.
// For {0xff} the top six bits are 63, '_', and the last two bits padded with zeros give 110000 =
// 48, 'w'.
TEST(Base64, EncodesUrlSafeWithoutPadding) {
  const struct {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, ""}, {{0xff}, "_w"}, {{0xfb, 0xff}, "-_8"}, {{'f', 'o', 'o'}, "Zm9v"}, {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
      {{0xfb, 0xef, 0xbe, 0xfb, 0xef}, "------8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text).value(), c.bytes) << c.text;
  }
  // Prefixes of 0 to 256 bytes reach each final-quad size, and odd as well as even numbers of
  // whole quads before it, so the two-quad loop and the single-quad loop both run.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(base64_decode(base64_encode(part)).value(), part) << n;
    // The secret decoder works in a buffer sized for the longest result and returns a copy cut to
    // length, so its length needs checking at each n too.
    ASSERT_EQ(outcome(base64_decode_secret(base64_encode(part))), "OK " + hex_encode(part)) << n;
  }
}

// The rows fix which complaint wins. "ab cdefg\n" has 9 characters, and its stray last byte is
// tested before the quads, so offset 8 is told and not the space at 2. '=' is exempt from that
// early test, so "AAAA=" fails in the final quad instead. "AB" carries 12 bits for one byte, and
// its four spare bits are 0001, hence the last-symbol error; "AQ" leaves them zero and gives 01.
TEST(Base64, DecoderRefusals) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {"A", "base64 error: Invalid input length: 1"},
      {"AAAAA", "base64 error: Invalid input length: 5"},
      {"AA==", "base64 error: Invalid padding"},
      {"AAA=", "base64 error: Invalid padding"},
      {"AAAAAA==", "base64 error: Invalid padding"},
      {"A===", "base64 error: Invalid symbol 61, offset 1."},
      {"AA=A", "base64 error: Invalid symbol 61, offset 2."},
      {"AA==AAAA", "base64 error: Invalid symbol 61, offset 2."},
      {"AAAA=", "base64 error: Invalid symbol 61, offset 4."},
      {"ab+c", "base64 error: Invalid symbol 43, offset 2."},
      {"ab/c", "base64 error: Invalid symbol 47, offset 2."},
      {" abc", "base64 error: Invalid symbol 32, offset 0."},
      {"abc\n", "base64 error: Invalid symbol 10, offset 3."},
      {"abcd\n", "base64 error: Invalid symbol 10, offset 4."},
      {"ab cdefg\n", "base64 error: Invalid symbol 10, offset 8."},
      {"AB", "base64 error: Invalid last symbol 66, offset 1."},
      {"AAB", "base64 error: Invalid last symbol 66, offset 2."},
      {"AAAAAB", "base64 error: Invalid last symbol 66, offset 5."},
      {"AQ", "OK 01"},
      {"AAE", "OK 0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(base64_decode(c.text)), c.outcome) << c.text;
    EXPECT_EQ(outcome(base64_decode_secret(c.text)), c.outcome) << c.text;
  }
  // The rows compare display text only; this checks the kind as well.
  EXPECT_EQ(base64_decode("A").error().kind(), ProtoError::Kind::Base64);
}

// Whole quads are decoded two at a time: a bad symbol anywhere in them is
// the one told, and of two the first.
TEST(Base64, FirstBadSymbolOfTheWholeQuadsAtAnyOffset) {
  // The first 16 characters go through the two-quad loop and the next four through the single-quad
  // loop, so k crosses both.
  const std::string good(24, 'A');  // 20 bytes of whole quads before the final quad
  for (std::size_t k = 0; k < 20; ++k) {
    std::string text = good;
    text[k] = '+';
    // The second bad symbol may fall in the same quad, the next one or a later pair, and must not
    // be told first. From k = 17 on it would land in the final quad, so it is left out.
    if (k + 3 < 20) text[k + 3] = '/';
    const std::string expect = "base64 error: Invalid symbol 43, offset " + std::to_string(k) + ".";
    EXPECT_EQ(outcome(base64_decode(text)), expect) << text;
    EXPECT_EQ(outcome(base64_decode_secret(text)), expect) << text;
  }
}

// An odd byte count wins over a bad character, as " 00" shows, so the rows with multi-byte
// characters are filled up to an even number of bytes. Some literals are split in two because a \x
// escape would swallow the hex digits after it.
TEST(Hex, DecodingAndMessages) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"", "OK "},
      {"00ffAbcD", "OK 00ffabcd"},
      {"abc", "hex error: Odd number of digits"},
      {"0g", "hex error: Invalid character 'g' at position 1"},
      {"g0", "hex error: Invalid character 'g' at position 0"},
      {"0\n", "hex error: Invalid character '\\n' at position 1"},
      {"'0", "hex error: Invalid character '\\'' at position 0"},
      // A character that is not ASCII is shown whole, escaped where it would not print.
      {"\xC3\xA9", "hex error: Invalid character '\xC3\xA9' at position 0"},
      {"0\xE2\x82\xAC" "00", "hex error: Invalid character '\xE2\x82\xAC' at position 1"},
      {"\xF0\x9F\x98\x80", "hex error: Invalid character '\xF0\x9F\x98\x80' at position 0"},
      {"\xCC\x81" "a0", "hex error: Invalid character '\\u{301}' at position 0"},     // a combining mark
      {"\xC2\x9B" "00", "hex error: Invalid character '\\u{9b}' at position 0"},      // a C1 control
      // Bytes that start no character are read as the code point of the same value.
      {"\xC3" "0", "hex error: Invalid character '\xC3\x83' at position 0"},
      {"\xFF" "0", "hex error: Invalid character '\xC3\xBF' at position 0"},
      {"\x9B" "0", "hex error: Invalid character '\\u{9b}' at position 0"},
      {" 00", "hex error: Odd number of digits"},  // hex_decode trims nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(hex_decode(c.text)), c.outcome) << c.text;
    EXPECT_EQ(outcome(hex_decode_secret(c.text)), c.outcome) << c.text;
  }
}

// White space, Unicode kinds included, is trimmed from the ends first. A hex error comes before
// the byte count: one extra digit is an odd length, while two extra digits decode and are then
// counted as 33 bytes.
TEST(Hex, Decode32) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {k32Hex, "OK " + k32Hex},
      {" \t" + k32Hex + "\r\n", "OK " + k32Hex},
      {"\xC2\xA0" + k32Hex + "\xE3\x80\x80", "OK " + k32Hex},  // U+00A0, U+3000
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "OK " + k32Hex},
      {k32Hex + "20", "invalid format: expected 32 hex bytes, got 33"},
      {"", "invalid format: expected 32 hex bytes, got 0"},
      {"zz" + k32Hex.substr(2), "hex error: Invalid character 'z' at position 0"},
      {k32Hex + "0", "hex error: Odd number of digits"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome32(decode_hex_32(c.text)), c.outcome) << c.text;
}

TEST(Keys, DecodeKey32TriesHexThenBase64) {
  Bytes raw(32);
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i);
  // Ten groups of three bytes give 40 characters and the last two bytes give 3, so 43; cutting the
  // text to 40 leaves 30 bytes.
  const std::string b64 = base64_encode(raw);
  ASSERT_EQ(b64.size(), 43u);
  // Hex is taken only when it yields 32 bytes. Sixty hex digits are valid hex for 30 bytes, yet
  // the row expects 45, the count after the Base64 reading, so a wrong length falls through just
  // as a bad digit does.
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"  " + k32Hex + " \n", "OK " + k32Hex},
      {b64, "OK " + k32Hex},
      {"\t" + b64 + "\n", "OK " + k32Hex},
      {b64 + "=", "base64 error: Invalid padding"},
      {b64.substr(0, 40), "invalid format: expected 32 key bytes, got 30"},
      // 64 characters that are valid hex are hex, though they are valid Base64 too.
      {std::string(64, 'a'), "OK " + std::string(64, 'a')},
      // 64 characters that are not hex are tried as Base64; the hex error never shows.
      {"zz" + k32Hex.substr(2), "invalid format: expected 32 key bytes, got 48"},
      {"+z" + k32Hex.substr(2), "base64 error: Invalid symbol 43, offset 0."},
      {k32Hex.substr(0, 60), "invalid format: expected 32 key bytes, got 45"},
      {"", "invalid format: expected 32 key bytes, got 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome32(decode_key_32(c.text)), c.outcome) << c.text;
    EXPECT_EQ(outcome(decode_secret_key_32(c.text)), c.outcome) << c.text;
  }
}

// The XOR of each byte pair is gathered into one value, so a difference in the last byte alone
// still shows: 3 ^ 4 = 7. Unequal lengths are refused before the loop, and two empty spans are
// equal because nothing is gathered.
TEST(ConstantTime, Equality) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(constant_time_eq({}, {}));
  EXPECT_TRUE(constant_time_eq(a, b));
  EXPECT_FALSE(constant_time_eq(a, c));
  EXPECT_FALSE(constant_time_eq(a, d));
  EXPECT_FALSE(constant_time_eq({}, d));
}

// The text may be hex or Base64 despite the method's name. "AB" is one valid hex byte, not 32, so
// the Base64 error is what shows; 68 hex digits are read as 51 Base64 bytes.
TEST(Keys, RuntimePubKeyFromHex) {
  auto key = RuntimePubKey::from_hex("rel-1", true, " " + std::string(deployment::kReleasePubkeyHex) + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kid(), "rel-1");
  EXPECT_TRUE(key->may_revoke());
  EXPECT_EQ(hex_encode(key->pubkey()), deployment::kReleasePubkeyHex);
  EXPECT_EQ(hex_encode_secret(key->pubkey()).view(), deployment::kReleasePubkeyHex);

  // Ed25519 stores y little-endian, so 2 belongs in the first byte, "02", whose low digit is at
  // index 1.
  std::string off_curve(64, '0');
  off_curve[1] = '2';  // y = 2 is no curve point
  EXPECT_EQ(RuntimePubKey::from_hex("k", false, off_curve).error().display(),
            "crypto error: invalid ed25519 pubkey: signature error: Cannot decompress Edwards point");
  EXPECT_EQ(RuntimePubKey::from_hex("k", false, "AB").error().display(), "base64 error: Invalid last symbol 66, offset 1.");
  EXPECT_EQ(RuntimePubKey::from_hex("k", false, k32Hex + "0000").error().display(),
            "invalid format: expected 32 key bytes, got 51");
}

// The order matters to this test: the key that may not revoke comes first, the one that may comes
// second. The size is asserted before the elements are indexed.
TEST(Keys, PinnedManifestPubkeys) {
  auto keys = pinned_manifest_pubkeys();
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].kid(), "rel-202612");
  EXPECT_FALSE((*keys)[0].may_revoke());
  EXPECT_EQ(hex_encode((*keys)[0].pubkey()), deployment::kReleasePubkeyHex);
  EXPECT_EQ((*keys)[1].kid(), "rec-2026");
  EXPECT_TRUE((*keys)[1].may_revoke());
  EXPECT_EQ(hex_encode((*keys)[1].pubkey()), deployment::kRevocationPubkeyHex);
  // Checked at compile time: the envelope context is 20 bytes and ends in a line feed.
  static_assert(deployment::kEnvelopeContext.size() == 20 && deployment::kEnvelopeContext[19] == 0x0A);
}

// The flag decides whether the list counts at all. When it does, the list comes back unchanged,
// with no filtering of kids such as "x" that are not pinned.
TEST(Keys, EffectiveRevokedKids) {
  const std::vector<std::string> kids = {"rel-202612", "x"};
  EXPECT_TRUE(effective_revoked_kids(false, kids).empty());
  EXPECT_EQ(effective_revoked_kids(true, kids), kids);
  EXPECT_TRUE(effective_revoked_kids(true, {}).empty());
}

}  // namespace
}  // namespace korvane_proto::crypto

namespace korvane_proto::crypto {
namespace {

// Two 64-byte draws match, or one is all zero, with a chance of about 2^-512, so a failure here
// means the buffer was not filled. An empty span counts as success.
TEST(OsRandom, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace korvane_proto::crypto
