// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/keygen.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace korvane_proto::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks key derivation against published vectors, then the freshness and consistency of generated
// pairs, the wiping of moved-from seeds and the shape of the random texts. The vectors are read
// from KORVANE_VECTORS_DIR, while the other tests need no files. Fixture hex goes through this
// helper, whose value() throws on malformed input and so fails the test.
Bytes hex(std::string_view s) { return hex_decode(s).value(); }

// Returns nullopt only when the file can't be opened. Malformed JSON makes parse throw, so a
// damaged vector file is not mistaken for an absent one.
std::optional<nlohmann::json> load_vectors(const char* relative) {
  std::ifstream in(std::filesystem::path(KORVANE_VECTORS_DIR) / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(DeviceKeys, Rfc8032VectorsThroughSigningKeyFromBytes) {
  auto vectors = load_vectors("rfc8032/rfc8032_ed25519_7.1.json");
  ASSERT_TRUE(vectors) << "no RFC 8032 vectors under " << KORVANE_VECTORS_DIR;
  // An empty list would let the loop below pass without checking a single vector.
  ASSERT_FALSE(vectors->empty());
  for (const auto& v : *vectors) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const Bytes seed_bytes = hex(v.at("secret_key").get<std::string>());
    // Must hold before the fixed-size span is built, because that span takes a pointer and a
    // length of 32 on trust.
    ASSERT_EQ(seed_bytes.size(), 32u);
    const Ed25519Seed seed = Ed25519Seed::copy_of(std::span<const std::uint8_t, 32>(seed_bytes.data(), 32));
    const Ed25519SigningKey key = signing_key_from_bytes(seed.bytes());
    EXPECT_EQ(hex_encode(key.public_key()), v.at("public_key").get<std::string>());
    // Derives the key by the second route, straight from the seed, which must agree with the
    // signing key's own public key.
    EXPECT_EQ(hex_encode(verifying_key_bytes_from_seed(seed.bytes())), v.at("public_key").get<std::string>());
    EXPECT_EQ(hex_encode(key.sign(hex(v.at("message").get<std::string>()))), v.at("signature").get<std::string>());
  }
}

TEST(DeviceKeys, GeneratedPairsAreFreshAndConsistent) {
  auto a = generate_ed25519_keypair();
  auto b = generate_ed25519_keypair();
  // Both results are dereferenced below, so a failed draw has to stop the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(verifying_key_bytes_from_seed(a->seed.bytes()), a->public_key);
  EXPECT_EQ(verifying_key_bytes_from_seed(b->seed.bytes()), b->public_key);
  EXPECT_NE(a->public_key, b->public_key);
  // Compares the seeds themselves, so a repeated draw is caught at its source as well as in the
  // public keys.
  EXPECT_FALSE(std::equal(a->seed.bytes().begin(), a->seed.bytes().end(), b->seed.bytes().begin()));
  const Bytes msg = {1, 2, 3};
  EXPECT_TRUE(ed25519_verify_strict(a->public_key, msg, signing_key_from_bytes(a->seed.bytes()).sign(msg)));
  // The same signature must fail under the other pair's key, which shows that the check above
  // depends on the key.
  EXPECT_FALSE(ed25519_verify_strict(b->public_key, msg, signing_key_from_bytes(a->seed.bytes()).sign(msg)));
}

TEST(DeviceKeys, SeedIsWipedWhenMovedFromAndNeverShown) {
  Bytes raw(32);
  // Fills the seed with 1 to 32. No byte is zero, so an all-zero result after a move can only come
  // from the wipe.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i + 1);
  Ed25519Seed a = Ed25519Seed::copy_of(std::span<const std::uint8_t, 32>(raw.data(), 32));
  Ed25519Seed b = std::move(a);
  EXPECT_TRUE(std::all_of(a.bytes().begin(), a.bytes().end(), [](std::uint8_t x) { return x == 0; }));  // NOLINT: moved-from state is defined
  EXPECT_TRUE(std::equal(b.bytes().begin(), b.bytes().end(), raw.begin()));
  // Move assignment is separate code from the move constructor, so it gets its own target and its
  // own check.
  Ed25519Seed c;
  c = std::move(b);
  EXPECT_TRUE(std::all_of(b.bytes().begin(), b.bytes().end(), [](std::uint8_t x) { return x == 0; }));  // NOLINT
  std::ostringstream os;
  // Both the stream operator and debug_string must hide the bytes of a seed that holds real
  // content.
  os << c;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(c.debug_string(), "[REDACTED]");
}

bool all_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(RandomTexts, FormsAndFreshness) {
  // One set holds all three kinds of text. Their lengths of 32, 43 and 36 differ, so a clash can
  // only be between two texts of the same kind.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto h = random_hex_16();
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->size(), 32u);
    EXPECT_TRUE(all_lower_hex(*h)) << *h;

    auto b = random_b64url_32();
    ASSERT_TRUE(b) << b.error().display();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(b->size(), 43u);
    auto decoded = base64_decode(*b);
    ASSERT_TRUE(decoded) << *b;
    EXPECT_EQ(decoded->size(), 32u);

    auto u = random_uuid_v4_string();
    ASSERT_TRUE(u) << u.error().display();
    ASSERT_EQ(u->size(), 36u);
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at offsets 8, 13, 18 and
    // 23.
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*u)[dash], '-') << *u;
    std::string digits = *u;
    std::erase(digits, '-');
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(all_lower_hex(digits)) << *u;
    // Offset 14 is the first digit after the second dash, the high half of byte 6. Offset 19,
    // checked next, is the high half of byte 8.
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string_view("89ab").find((*u)[19]), std::string_view::npos) << *u;

    // insert reports false for a text already present, so any repeat within the 200 rounds fails.
    EXPECT_TRUE(seen.insert(*h).second && seen.insert(*b).second && seen.insert(*u).second);
  }
}

}  // namespace
}  // namespace korvane_proto::crypto
