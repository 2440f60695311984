// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/ed25519.hpp>

#include <korvane_proto/crypto/hex.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace korvane_proto::crypto {
namespace {

// Checks the Ed25519 signer and the strict verifier, first against JSON vectors read from
// KORVANE_VECTORS_DIR, then against signatures built or altered by hand that an honest signer
// would not emit. load_vectors and hex turn the vector files into bytes for the first group.
// make_key and challenge supply the secret scalar and the hash that the hand-built cases need to
// satisfy the verification equation. The last tests cover input lengths, seed parsing, and how
// secret containers print, move and clear.
std::vector<std::uint8_t> hex(std::string_view s) { return hex_decode(s).value(); }

// Gives nullopt only when the file cannot be opened, which the callers turn into a failed
// assertion naming the directory. Malformed JSON makes parse throw instead, and the test fails
// with that exception.
std::optional<nlohmann::json> load_vectors(const char* relative) {
  const std::filesystem::path path = std::filesystem::path(KORVANE_VECTORS_DIR) / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(Ed25519Vectors, Rfc8032SignAndVerify) {
  auto vectors = load_vectors("rfc8032/rfc8032_ed25519_7.1.json");
  ASSERT_TRUE(vectors) << "no RFC 8032 vectors under " << KORVANE_VECTORS_DIR;
  // Pins the count, since an empty or shortened array would let the loop below pass without
  // checking much.
  ASSERT_EQ(vectors->size(), 5u);
  for (const auto& v : *vectors) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const auto seed = hex(v.at("secret_key").get<std::string>());
    const auto pk = hex(v.at("public_key").get<std::string>());
    const auto msg = hex(v.at("message").get<std::string>());
    const auto sig = hex(v.at("signature").get<std::string>());
    auto key = Ed25519SigningKey::from_seed(seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()), pk);
    const auto produced = key->sign(msg);
    // Ed25519 derives its nonce from the key and the message, so signing is deterministic and the
    // bytes can be compared exactly.
    EXPECT_EQ(std::vector<std::uint8_t>(produced.begin(), produced.end()), sig);
    EXPECT_TRUE(ed25519_verify_strict(pk, msg, sig));
    auto altered = msg;
    // One zero byte more is enough to change the message; a verifier that ignored the length or
    // hashed padding would still accept.
    altered.push_back(0);
    EXPECT_FALSE(ed25519_verify_strict(pk, altered, sig));
  }
}

TEST(Ed25519Vectors, WycheproofVerdicts) {
  auto doc = load_vectors("wycheproof/ed25519_test.json");
  ASSERT_TRUE(doc) << "no Wycheproof vectors under " << KORVANE_VECTORS_DIR;
  // Verdicts are tallied so that the total can be held against the file's own count after the
  // loop.
  int valid = 0, invalid = 0, acceptable = 0;
  for (const auto& group : doc->at("testGroups")) {
    const auto pk = hex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : group.at("tests")) {
      const int id = t.at("tcId").get<int>();
      const std::string result = t.at("result").get<std::string>();
      // Malformed signatures in the vectors, wrong lengths included, reach the verifier as they
      // are, and it has to answer with an error value.
      const bool accepted = ed25519_verify_strict(pk, hex(t.at("msg").get<std::string>()),
                                                  hex(t.at("sig").get<std::string>()))
                                .has_value();
      if (result == "valid") {
        ++valid;
        EXPECT_TRUE(accepted) << "tcId " << id << " is valid but was rejected";
      } else if (result == "invalid") {
        ++invalid;
        EXPECT_FALSE(accepted) << "tcId " << id << " is invalid but was accepted";
      } else {
        // A verdict other than valid or invalid leaves the choice to the implementation, so it is
        // printed and not asserted.
        ++acceptable;
        std::cout << "[   NOTE   ] Wycheproof tcId " << id << " is marked " << result << "; strict verifier "
                  << (accepted ? "accepts" : "rejects") << " it\n";
      }
    }
  }
  // Catches a group or test that was left out of the loop.
  EXPECT_EQ(valid + invalid + acceptable, doc->at("numberOfTests").get<int>());
  std::cout << "[   NOTE   ] Wycheproof: " << valid << " valid, " << invalid << " invalid, " << acceptable
            << " acceptable\n";
}

// ---- Strictness beyond the vectors -----------------------------------------

// Group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
constexpr std::uint8_t kIdentity[32] = {1};

// Keeps the scalar beside the seed and public key, because a test that picks its own R must
// compute S = r + k*a itself.
struct TestKey {
  std::uint8_t seed[32];
  std::uint8_t scalar[32];  // clamped secret scalar a
  Ed25519PublicKey pk;
};

TestKey make_key() {
  TestKey k{};
  // Gives the fixed seed 1, 8, 15 and so on up to 7 * 31 + 1 = 218, which still fits in a byte.
  for (int i = 0; i < 32; ++i) k.seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  std::uint8_t h[64];
  crypto_hash_sha512(h, k.seed, 32);
  // Only the first half of the hash becomes the scalar. The second half feeds the nonce in normal
  // signing, and is not needed where the test chooses R.
  std::copy(h, h + 32, k.scalar);
  // Standard clamping: the low three bits are cleared, making the scalar a multiple of 8, then bit
  // 255 is cleared and bit 254 set. Without exactly these steps the scalar would not belong to
  // k.pk.
  k.scalar[0] &= 248;
  k.scalar[31] &= 127;
  k.scalar[31] |= 64;
  k.pk = Ed25519SigningKey::from_seed(std::span<const std::uint8_t>(k.seed, 32))->public_key();
  return k;
}

// k = SHA-512(R || A || M) mod L
void challenge(std::uint8_t out[32], const std::uint8_t r[32], const std::uint8_t a[32], std::span<const std::uint8_t> m) {
  crypto_hash_sha512_state st;
  std::uint8_t h[64];
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a, 32);
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, h);
  // Brings the 64-byte hash down to a 32-byte scalar below L, the form the scalar arithmetic in
  // the tests works with.
  crypto_core_ed25519_scalar_reduce(out, h);
}

TEST(Ed25519Strict, RejectsNonCanonicalS) {
  auto key = Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 9)).value();
  const std::vector<std::uint8_t> msg = {'h', 'i'};
  auto sig = key.sign(msg);
  ASSERT_TRUE(ed25519_verify_strict(key.public_key(), msg, sig));
  // S + L satisfies the same equation; a verifier without the range check takes it.
  auto malleated = sig;
  // Adds L to the second half of the signature, lowest byte first. If S starts with 0x20, then
  // 0x20 + 0xed = 0x10d, so 0x0d is stored and 1 carried.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned s = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  // S is below L and L is below 2^253, so the sum stays below 2^254. A carry out of the top byte
  // would mean the bytes no longer hold S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, malleated));
  // L itself is the smallest S out of range, the boundary of the check.
  auto s_is_l = sig;
  std::copy(kOrder, kOrder + 32, s_is_l.begin() + 32);
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, s_is_l));
}

TEST(Ed25519Strict, RejectsSmallOrderKey) {
  // Identity key, R = identity, S = 0: [0]B = O + [k]O holds for every message.
  std::vector<std::uint8_t> sig(64, 0);
  sig[0] = 1;
  // Shows that the key is a well-formed point, so the rejection on the next line cannot be put
  // down to decoding.
  EXPECT_TRUE(ed25519_point_decodes(std::span<const std::uint8_t>(kIdentity, 32)));
  EXPECT_FALSE(ed25519_verify_strict(std::span<const std::uint8_t>(kIdentity, 32), std::vector<std::uint8_t>{1, 2, 3}, sig));
}

TEST(Ed25519Strict, RejectsSmallOrderR) {
  const TestKey k = make_key();
  const std::vector<std::uint8_t> msg = {'m', 's', 'g'};
  std::uint8_t kk[32], s[32];

  // Control: a hand-made signature with an ordinary R verifies, so the
  // construction is right.
  std::uint8_t r_scalar[32] = {5, 4, 3, 2, 1}, r_point[32];
  // The scalar is 0x0102030405, far below L. The noclamp variant matters: clamping would change
  // it, and R would no longer match the r added to S below.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r_point, r_scalar), 0);
  challenge(kk, r_point, k.pk.data(), msg);
  // Computes S = k*a + r mod L in two steps, which gives [S]B = R + [k]A, the equation the
  // verifier checks.
  crypto_core_ed25519_scalar_mul(s, kk, k.scalar);
  crypto_core_ed25519_scalar_add(s, s, r_scalar);
  std::vector<std::uint8_t> sig(r_point, r_point + 32);
  sig.insert(sig.end(), s, s + 32);
  ASSERT_TRUE(ed25519_verify_strict(k.pk, msg, sig));

  // R = identity (small order), S = k*a: [S]B = O + [k]A holds.
  challenge(kk, kIdentity, k.pk.data(), msg);
  // The identity corresponds to r = 0, so nothing is added to k*a. The challenge had to be
  // computed anew because k depends on R.
  crypto_core_ed25519_scalar_mul(s, kk, k.scalar);
  sig.assign(kIdentity, kIdentity + 32);
  sig.insert(sig.end(), s, s + 32);
  // Key, S and equation are as good as in the control, which leaves the small order of R as the
  // reason to refuse.
  EXPECT_FALSE(ed25519_verify_strict(k.pk, msg, sig));
}

TEST(Ed25519Strict, LengthsAndPointDecoding) {
  auto key = Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(32, 1)).value();
  const std::vector<std::uint8_t> msg = {'x'};
  const auto sig = key.sign(msg);
  std::vector<std::uint8_t> longer(sig.begin(), sig.end());
  // Tries 65 and 63 signature bytes around the required 64, then a 31-byte key; each must be
  // refused although the remaining bytes are genuine.
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, longer));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), msg, std::span(sig).first(63)));
  EXPECT_FALSE(ed25519_verify_strict(std::span(key.public_key()).first(31), msg, sig));
  // An empty message is legal input, so this fails as an ordinary mismatch, the signature having
  // been made over "x".
  EXPECT_EQ(ed25519_verify_strict(key.public_key(), {}, sig).error().display(), "invalid signature");

  std::vector<std::uint8_t> y2(32, 0);
  y2[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(ed25519_point_decodes(y2));
  EXPECT_TRUE(ed25519_point_decodes(key.public_key()));
  EXPECT_FALSE(ed25519_point_decodes(std::vector<std::uint8_t>(31, 0)));
}

TEST(Ed25519Keys, SeedLengthTextAndRedaction) {
  EXPECT_EQ(Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(31)).error().display(),
            "crypto error: ed25519 seed must be 32 bytes, got 31");
  // Blanks before the digits and a line feed after them must not matter, as text read from a seed
  // file may carry them.
  auto from_text = Ed25519SigningKey::from_seed_text(
      "  9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n");
  ASSERT_TRUE(from_text);
  EXPECT_EQ(hex_encode(from_text->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex_encode(ed25519_public_key_from_seed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")).value()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Streaming a key must yield only the placeholder, so that logging one cannot reveal it.
  std::ostringstream os;
  os << *from_text;
  EXPECT_EQ(os.str(), "[REDACTED]");
}

TEST(SecretBytes, WipesMovesAndRedacts) {
  SecretBytes s = SecretBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(s.size(), 3u);
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(s.debug_string(), "[REDACTED]");
  // The test framework's printer would otherwise show elements or raw bytes, and a failed
  // assertion would then print the secret.
  EXPECT_EQ(::testing::PrintToString(s), "[REDACTED]");
  // The address is compared after the move to prove that the buffer was handed over and no second
  // copy of the secret was made.
  const std::uint8_t* p = s.data();
  SecretBytes moved = std::move(s);
  EXPECT_EQ(moved.data(), p);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(moved.span()[2], 3);
  std::uint8_t buf[4] = {9, 9, 9, 9};
  secure_wipe(buf);
  // The OR of the four bytes is 0 only if each of them is 0.
  EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // Checked at compile time: a copy constructor on either type would permit silent duplicates of
  // key material.
  static_assert(!std::is_copy_constructible_v<SecretBytes>);
  static_assert(!std::is_copy_constructible_v<Ed25519SigningKey>);
}

}  // namespace
}  // namespace korvane_proto::crypto
