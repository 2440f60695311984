// SPDX-License-Identifier: Apache-2.0
// No piece of a secret member is left in freed memory when a record is read,
// whether the read succeeds or fails inside the secret: the reader builds
// such a text in a wiping buffer from its first piece on. The secrets here
// hold escapes, which is where a text is built piece by piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <korvane_proto/dto/pipe.hpp>
#include <korvane_proto/dto/service.hpp>
#include <korvane_proto/vault/device_vault.hpp>

#include "testing/freed_block_watch.hpp"

namespace korvane_proto {
namespace {

// Each secret as JSON text (with an escape) and as the text it stands for.
struct Secret {
  const char* name;
  std::string json;
  std::string text;
};

// The JSON form spells the slash as \/ and the text holds a plain one. Both sides of the escape
// are longer than the 16-byte window, so either piece left behind alone would be found.
const Secret kTicket{"ticket", R"(eyJraWQiOiJsdC0xIn0.bodyABCDEFGHIJKLMN\/sigOPQRSTUVWXYZ0123456)",
                     "eyJraWQiOiJsdC0xIn0.bodyABCDEFGHIJKLMN/sigOPQRSTUVWXYZ0123456"};
const Secret kNonce{"nonce", R"(nonce-0123456789ABCDEFGHIJ\/KLMNOPQRSTUVWXYZ)", "nonce-0123456789ABCDEFGHIJ/KLMNOPQRSTUVWXYZ"};
const Secret kToken{"access token", R"(at-0123456789abcdefghijklmn\/opqrstuvwxyz-ABCDEF)",
                    "at-0123456789abcdefghijklmn/opqrstuvwxyz-ABCDEF"};
const Secret kKey{"device key", R"(0123456789abcdef0123456789abcdef01234567\u00389abcdef0123456789abcdef)",
                  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

// Puts a four-byte length, lowest byte first, in front of the JSON: 300 bytes give 2C 01 00 00.
std::vector<std::uint8_t> frame(const std::string& json) {
  std::vector<std::uint8_t> out(4 + json.size());
  const auto n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

// The arguments are pasted in as raw JSON text without escaping, which lets a case pass a valid
// escape or a broken one.
std::string grant(const std::string& ticket, const std::string& nonce, const std::string& token) {
  return R"({"type":"launch_grant","echo_nonce":"e","ticket":")" + ticket + R"(","ticket_nonce":")" + nonce +
         R"(","account":{"kind":"microsoft","username":"x","uuid":"u","access_token":")" + token +
         R"(","msa_refresh_token":"r"},"launch_config":{"assets_dir":"a"}})";
}

// The decoded value is destroyed before this returns, so its blocks are freed while the watch is
// still armed.
bool decodes(const std::vector<std::uint8_t>& bytes) { return dto::decode_pipe_frame(bytes).has_value(); }

TEST(SecretReadWipe, NoPieceOfASecretMemberIsLeftInFreedMemory) {
  const struct {
    const char* name;
    // A reference, not a copy: the loop tells the nonce cases apart by comparing addresses.
    const Secret& watched;
    std::function<bool()> read;
    // Whether the read must succeed. The failing cases break off inside the secret, when part of
    // it has already been gathered.
    bool reads;
  } cases[] = {
      {"a grant's ticket with \\/", kTicket, [f = frame(grant(kTicket.json, "n", "t"))] { return decodes(f); }, true},
      {"a grant's nonce with \\/", kNonce, [f = frame(grant("t", kNonce.json, "t"))] { return decodes(f); }, true},
      {"a grant's nonce, then a bad escape", kNonce,
       [f = frame(grant("t", kNonce.json + R"(\q)", "t"))] { return decodes(f); }, false},
      {"a grant's nonce cut off", kNonce,
       [f = frame(R"({"type":"launch_grant","ticket_nonce":")" + kNonce.json)] { return decodes(f); }, false},
      {"an access token with \\/", kToken, [f = frame(grant("t", "n", kToken.json))] { return decodes(f); }, true},
      {"a ticket answer's ticket and nonce", kNonce,
       [j = R"({"ticket":")" + kTicket.json + R"(","jti":"j","nonce":")" + kNonce.json +
            R"(","expires_at":1,"server_time":2})"] { return dto::from_json<dto::LaunchTicketRes>(j).has_value(); },
       true},
      {"a vault's key with \\u0038", kKey,
       [j = R"({"version":1,"device_id":null,"device_privkey":")" + kKey.json + R"(","install_id":"i"})"] {
         return dto::from_json<vault::DeviceVaultData>(j).has_value();
       },
       true},
      {"a vault's key, then a bad escape", kKey,
       [j = R"({"version":1,"device_privkey":")" + kKey.json + R"(\x"})"] {
         return dto::from_json<vault::DeviceVaultData>(j).has_value();
       },
       false},
  };
  // The inputs hold the secrets in ordinary heap blocks, too. They were built with the cases and
  // live in the closures until the loop is over, so none of them is freed while the watch is
  // armed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::forget_watched_texts();
    testing::watch_text(c.watched.name, c.watched.text);
    // The ticket answer carries both secrets, so its ticket is watched as well. In the other nonce
    // cases the ticket is only "t" or absent, and the extra text changes nothing.
    if (&c.watched == &kNonce) testing::watch_text(kTicket.name, kTicket.text);
    bool read = false;
    const testing::FreedBlockHits hits = testing::watch_freed_blocks([&] { read = c.read(); });
    // Checked along with the hits, since a read that stopped before reaching the secret would
    // leave no trace and prove nothing.
    EXPECT_EQ(read, c.reads);
    EXPECT_EQ(hits.blocks, 0) << "freed blocks held the " << hits.first;
  }
}

}  // namespace
}  // namespace korvane_proto
