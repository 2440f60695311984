// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/ticket.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_writer.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "crypto/fixture_keys_test_support.hpp"

namespace korvane_proto::crypto {
namespace {

using dto::LaunchTicketPayload;
using Bytes = std::vector<std::uint8_t>;

// Both ends of the 64-bit range feed the time table below, where adding the skew to a time would
// overflow without saturation.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Joins bytes and text with no separator or length between them. The result is either the signed
// message (context, then Base64 text) or, with a one-character text, a signature made one byte too
// long.
Bytes cat(std::span<const std::uint8_t> a, std::string_view b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Repeating one byte 32 times fills a whole seed, so equal arguments give equal keys and different
// tests can name a key by a single number. A refused seed makes value() throw.
Ed25519SigningKey key_from_byte(std::uint8_t b) { return Ed25519SigningKey::from_seed(Bytes(32, b)).value(); }

// The defaults form a ticket that passes: the kid matches the first entry of the fixture's key
// list, and a time of 150 lies between iat 100 and exp 200. A test that expects a refusal then
// changes only the field it is about.
LaunchTicketPayload payload(std::string kid = "lt-202612", std::int64_t iat = 100, std::int64_t exp = 200) {
  LaunchTicketPayload p;
  p.kid = std::move(kid);
  p.jti = "jti-1";
  p.did = "dev-7";
  p.nonce = SecretString("n0nce");
  p.chn = "release";
  p.lbld = 18;
  p.cver = "1.2.3";
  p.cbld = 42;
  p.csha = std::string(64, 'a');
  p.mfp = std::string(64, 'b');
  p.iat = iat;
  p.exp = exp;
  return p;
}

// Gives the JSON text for hand-built tickets. A payload that cannot be written makes value()
// throw, so the one with ill-formed UTF-8 goes only to the signer, never through here.
std::string json_of(const LaunchTicketPayload& p) { return std::string(dto::to_json_secret(p).value().view()); }

// A ticket over arbitrary payload text, signed over `context` || `signed_part`
// (by default the Base64 text P, as the real signer does).
std::string forge(const Ed25519SigningKey& key, std::string_view payload_text,
                  std::span<const std::uint8_t> context = deployment::kTicketContext,
                  std::optional<std::string_view> signed_part = std::nullopt) {
  // The encoded text is needed twice: as the first part of the ticket and, unless signed_part is
  // given, as the signed message. Giving signed_part changes only what the signature covers; the
  // ticket still carries this text.
  const std::string p = base64_encode(bytes_of(payload_text));
  const auto sig = key.sign(cat(context, signed_part ? *signed_part : std::string_view(p)));
  return p + "." + base64_encode(sig);
}

// Flattens success and failure into one string, so that a table row can hold either and a mismatch
// prints the actual error text. The "OK " lead keeps a success from being taken for an error
// message.
std::string outcome(const std::expected<LaunchTicketPayload, ProtoError>& r) {
  return r ? "OK " + r->kid : r.error().display();
}

class Ticket : public ::testing::Test {
 protected:
  Ed25519SigningKey key_ = key_from_byte(0x5A);
  Ed25519SigningKey other_ = key_from_byte(0x6B);
  // Two kids share one public key. The second is the bare prefix, which shows that nothing is
  // required after "lt-", and that lookup takes the whole kid: "lt-other" starts with "lt-" yet
  // must come back as unknown.
  std::vector<RuntimePubKey> keys_ = {RuntimePubKey::from_hex("lt-202612", false, hex_encode(key_.public_key())).value(),
                                      RuntimePubKey::from_hex("lt-", false, hex_encode(key_.public_key())).value()};

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. When signing
  // fails, the empty string lets the calling test go on, and the failure is already recorded here.
  std::string signed_ticket(const LaunchTicketPayload& p) {
    auto t = sign_launch_ticket(key_, p);
    EXPECT_TRUE(t) << t.error().display();
    return t ? std::string(t->expose()) : std::string();
  }
  std::string check(std::string_view ticket) { return outcome(verify_launch_ticket_signature_only(ticket, keys_)); }
  std::string check_at(std::string_view ticket, std::int64_t now, std::int64_t skew) {
    return outcome(verify_launch_ticket(ticket, keys_, now, skew));
  }
};

TEST_F(Ticket, SignedTicketIsPayloadTextDotSignatureOverContextAndText) {
  const LaunchTicketPayload p = payload();
  auto token = sign_launch_ticket(key_, p);
  ASSERT_TRUE(token) << token.error().display();
  std::ostringstream shown;
  // Streaming the token must not leak the ticket, since a holder of the text could present it. The
  // text is reached through expose() alone in these tests.
  shown << *token;
  EXPECT_EQ(shown.str(), "ProtectedToken([REDACTED])");

  const std::string ticket(token->expose());
  // The Base64 alphabet in use has no dot, so the first one found is the separator between the two
  // parts.
  const std::size_t dot = ticket.find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string P = ticket.substr(0, dot), S = ticket.substr(dot + 1);
  EXPECT_EQ(base64_decode(P).value(), bytes_of(json_of(p)));
  // A signature has 64 bytes: 21 groups of three give 84 characters, and the one byte left over
  // gives 2 more without padding, hence 86.
  EXPECT_EQ(S.size(), 86u);
  // Checks the signature with the bare Ed25519 call, so that the signed layout is pinned apart
  // from the ticket verifier. A matching mistake in signer and verifier would otherwise go
  // unnoticed.
  EXPECT_TRUE(ed25519_verify_strict(key_.public_key(), cat(deployment::kTicketContext, P), base64_decode(S).value()));
  EXPECT_EQ(ticket, std::string(sign_launch_ticket(key_, p)->expose())) << "Ed25519 signing is deterministic";

  auto back = verify_launch_ticket_signature_only(ticket, keys_);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p);
  auto timed = verify_launch_ticket(ticket, keys_, 150, 0);
  ASSERT_TRUE(timed) << timed.error().display();
  EXPECT_EQ(*timed, p);
}

// A key held elsewhere (a token) signs what it is handed: the bytes that
// the key's own ticket covers, giving the same ticket; its failure, and the
// refusals before it, come back as they are.
TEST_F(Ticket, SigningThroughACallbackMakesTheSameTicket) {
  const LaunchTicketPayload p = payload();
  Bytes handed;
  int calls = 0;
  const TicketSigner through = [&](std::span<const std::uint8_t> bytes) -> std::expected<Ed25519Signature, ProtoError> {
    ++calls;
    // The bytes are copied because the span is only a view, and it may not outlive the call that
    // hands it over.
    handed.assign(bytes.begin(), bytes.end());
    return key_.sign(bytes);
  };
  auto token = sign_launch_ticket_with(through, p);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(token->expose(), signed_ticket(p));
  const std::string ticket(token->expose());
  EXPECT_EQ(handed, cat(deployment::kTicketContext, ticket.substr(0, ticket.find('.'))));
  EXPECT_EQ(check(ticket), "OK lt-202612");

  // Shares the counter with the working signer, so the expected total of 2 is one call from each.
  // The ticket made by signed_ticket for comparison uses the key directly and adds nothing.
  const TicketSigner failing = [&](std::span<const std::uint8_t>) -> std::expected<Ed25519Signature, ProtoError> {
    ++calls;
    return std::unexpected(ProtoError::Crypto{"C_Sign: CKR_DEVICE_REMOVED"});
  };
  EXPECT_EQ(sign_launch_ticket_with(failing, p).error().display(), "crypto error: C_Sign: CKR_DEVICE_REMOVED");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sign_launch_ticket_with(failing, payload("xx")).error().display(),
            "invalid format: launch ticket kid must start with lt-");
  EXPECT_EQ(calls, 2) << "nothing is handed to sign for a refused payload";
}

TEST_F(Ticket, KidPrefixRuleOnBothSides) {
  // The rows cover a kid shorter than the prefix, an empty one, wrong letter case, and the prefix
  // present but not at the start, including behind a space.
  for (const std::string kid : {"lt", "l", "", "LT-202612", "Lt-1", "xlt-1", " lt-1"}) {
    SCOPED_TRACE(kid);
    auto signed_ = sign_launch_ticket(key_, payload(kid));
    ASSERT_FALSE(signed_);
    EXPECT_EQ(signed_.error().display(), "invalid format: launch ticket kid must start with lt-");
    // The forged ticket carries a valid signature from an accepted key, so only the verifier's own
    // prefix rule can refuse it.
    EXPECT_EQ(check(forge(key_, json_of(payload(kid)))), "invalid format: launch ticket kid must start with lt-");
  }
  LaunchTicketPayload not_utf8 = payload();
  // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so the fault is placed at byte 0
  // of the string.
  not_utf8.did = "\xc3";
  EXPECT_EQ(sign_launch_ticket(key_, not_utf8).error().display(), "json error: invalid UTF-8 in string at byte 0");
  // The payload now has two faults, and the message tells which check runs first.
  not_utf8.kid = "xx";
  EXPECT_EQ(sign_launch_ticket(key_, not_utf8).error().display(),
            "invalid format: launch ticket kid must start with lt-")
      << "the kid is checked before anything is written";

  EXPECT_EQ(check(signed_ticket(payload("lt-"))), "OK lt-");
  EXPECT_EQ(check(signed_ticket(payload("lt-other"))), "unknown key id: lt-other");
}

TEST_F(Ticket, FailureRowsWithTheirTexts) {
  const std::string good = signed_ticket(payload());
  const std::string P = good.substr(0, good.find('.')), S = good.substr(good.find('.') + 1);
  const Bytes sig = base64_decode(S).value();
  const std::string unknown_kid = forge(key_, json_of(payload("lt-x")));
  const std::string unknown_kid_p = unknown_kid.substr(0, unknown_kid.find('.'));
  // Many rows hold more than one fault, to pin the order of checks: number of parts, Base64 of P,
  // its JSON, the kid, Base64 of S, then the signature. An unknown kid followed by ".%%" must
  // therefore report the kid. Offsets count within the part being decoded, so a line feed after
  // the 86 characters of S is at offset 86. The payload with only a kid is 19 bytes long, hence
  // column 19.
  const struct {
    std::string name;
    std::string ticket;
    std::string expected;
  } cases[] = {
      {"no dot", P + S, "invalid format: missing ticket signature"},
      {"empty", "", "invalid format: missing ticket signature"},
      {"leading dot", "." + S, "invalid format: launch ticket must have exactly 2 parts"},
      {"trailing dot", P + ".", "invalid format: launch ticket must have exactly 2 parts"},
      {"only a dot", ".", "invalid format: launch ticket must have exactly 2 parts"},
      {"three parts", good + ".x", "invalid format: launch ticket must have exactly 2 parts"},
      {"two dots together", P + ".." + S, "invalid format: launch ticket must have exactly 2 parts"},
      {"three parts before base64", "!!." + S + ".x", "invalid format: launch ticket must have exactly 2 parts"},
      {"P standard alphabet", P + "+." + S, "base64 error: Invalid symbol 43, offset " + std::to_string(P.size()) + "."},
      {"P padded", P + "=." + S, "base64 error: Invalid padding"},
      {"leading space", " " + good, "base64 error: Invalid symbol 32, offset 0."},
      {"trailing line feed", good + "\n", "base64 error: Invalid symbol 10, offset 86."},
      {"P not JSON", base64_encode(bytes_of("nope")) + "." + S, "json error: expected ident at line 1 column 2"},
      {"P not a payload", forge(key_, R"({"kid":"lt-202612"})"), "json error: missing field `jti` at line 1 column 19"},
      {"unknown kid before the signature", unknown_kid_p + ".%%", "unknown key id: lt-x"},
      {"S not base64", P + ".%%", "base64 error: Invalid symbol 37, offset 0."},
      {"S of 63 bytes", P + "." + base64_encode(std::span(sig).first(63)), "invalid signature"},
      {"S of 65 bytes", P + "." + base64_encode(cat(sig, "x")), "invalid signature"},
      {"another key", forge(other_, json_of(payload())), "invalid signature"},
      {"over the decoded JSON", forge(key_, json_of(payload()), deployment::kTicketContext, json_of(payload())),
       "invalid signature"},
      {"without the context", forge(key_, json_of(payload()), {}), "invalid signature"},
      {"another deployment's context", forge(key_, json_of(payload()), bytes_of("ACME-GAME-TICKET1:")),
       "invalid signature"},
      {"envelope context", forge(key_, json_of(payload()), deployment::kEnvelopeContext), "invalid signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.ticket), c.expected) << c.name;
}

TEST_F(Ticket, EveryCharacterOfBothPartsIsCovered) {
  const std::string good = signed_ticket(payload());
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (good[i] == '.') continue;
    std::string bad = good;
    // Moves the character to its successor in the alphabet, wrapping from "_" to "A", so it stays
    // valid Base64 and always differs. The last character of S holds just 2 bits of the signature
    // and 4 zero bits; its successor alters only those zero bits, so the decoder has to refuse
    // nonzero leftovers for that position to fail.
    bad[i] = kAlphabet[(kAlphabet.find(good[i]) + 1) % kAlphabet.size()];
    EXPECT_FALSE(verify_launch_ticket_signature_only(bad, keys_)) << "position " << i;
  }
}

TEST_F(Ticket, TimeChecksWithEqualityAndSaturation) {
  // A ticket is expired when now > exp + skew and not yet valid when now + skew < iat; equality
  // passes. With skew 30, 230 is the last good time and 70 the first. A negative skew narrows the
  // window to 110 through 190. In the last row exp + skew saturates to kMin, which is below now,
  // so the ticket is expired. An exp before iat is reported ahead of either time check, even at
  // kMin.
  const struct {
    std::int64_t iat, exp, now, skew;
    std::string expected;
  } cases[] = {
      {100, 200, 230, 30, "OK lt-202612"},
      {100, 200, 231, 30, "token expired"},
      {100, 200, 70, 30, "OK lt-202612"},
      {100, 200, 69, 30, "token not yet valid"},
      {100, 200, 190, -10, "OK lt-202612"},
      {100, 200, 191, -10, "token expired"},
      {100, 200, 110, -10, "OK lt-202612"},
      {100, 200, 109, -10, "token not yet valid"},
      {100, 100, 100, 0, "OK lt-202612"},
      {100, 99, 100, 0, "invalid format: launch ticket exp earlier than iat"},
      {100, 99, kMax, kMax, "invalid format: launch ticket exp earlier than iat"},
      {100, 99, kMin, 0, "invalid format: launch ticket exp earlier than iat"},
      // exp + skew saturates: the latest expiry never passes.
      {0, kMax, kMax, 1, "OK lt-202612"},
      {0, kMax, kMax, kMax, "OK lt-202612"},
      // now + skew saturates instead of wrapping to the most negative time.
      {kMax, kMax, kMax, 1, "OK lt-202612"},
      {kMax - 5, kMax, kMax - 10, kMax, "OK lt-202612"},
      // and at the bottom of the range.
      {kMin, kMin, kMin, -1, "OK lt-202612"},
      {kMin, kMin + 10, kMin + 5, kMin, "token expired"},
  };
  // Rows with exp before iat go through the real signer as well, so it has to sign them; that rule
  // is enforced on verification.
  for (const auto& c : cases)
    EXPECT_EQ(check_at(signed_ticket(payload("lt-202612", c.iat, c.exp)), c.now, c.skew), c.expected)
        << "iat " << c.iat << " exp " << c.exp << " now " << c.now << " skew " << c.skew;

  // The signature decides first: a forged ticket is refused as forged, whatever its times.
  EXPECT_EQ(check_at(forge(other_, json_of(payload("lt-202612", 100, 99))), 150, 0), "invalid signature");
}

// ---- The build's pinned ticket key ------------------------------------------

using test::fixture_key;

TEST(PinnedTicketKey, OneKeyFromTheBuildSettings) {
  auto keys = pinned_ticket_pubkeys();
  ASSERT_TRUE(keys) << keys.error().display();
  // Stops the test here on a wrong count, because the lines below index the first entry.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].kid(), "lt-202612");
  EXPECT_FALSE((*keys)[0].may_revoke());
  EXPECT_EQ(hex_encode((*keys)[0].pubkey()), deployment::kTicketPubkeyHex);
}

TEST(PinnedTicketKey, DemoIssuerAcceptedOtherKeysAndContextsRefused) {
  auto issuer = fixture_key("lt-202612.seed.hex");
  ASSERT_TRUE(issuer) << "fixture seed unreadable";
  // The demo seed can only sign for a build that pins its public key. With another key pinned, the
  // acceptance check would fail for no fault of the code, so the test is skipped.
  if (hex_encode(issuer->public_key()) != deployment::kTicketPubkeyHex)
    GTEST_SKIP() << "this build pins a ticket key other than the demo deployment's";
  const auto keys = pinned_ticket_pubkeys().value();
  // The default kid equals the pinned one, so the refusals below come from the signature and not
  // from an unknown key id.
  const LaunchTicketPayload p = payload();

  auto ticket = sign_launch_ticket(*issuer, p);
  ASSERT_TRUE(ticket);
  auto ok = verify_launch_ticket(ticket->expose(), keys, 150, 60);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, p);

  // Another issuer's key under the pinned kid, and the pinned key under
  // another deployment's context (or the envelope's), are refused.
  EXPECT_EQ(outcome(verify_launch_ticket_signature_only(sign_launch_ticket(key_from_byte(1), p)->expose(), keys)),
            "invalid signature");
  // Key, kid and payload are all right here and only the context differs, so the context alone
  // must be enough to separate deployments.
  EXPECT_EQ(outcome(verify_launch_ticket_signature_only(forge(*issuer, json_of(p), bytes_of("ACME-GAME-TICKET1:")), keys)),
            "invalid signature");
  EXPECT_EQ(outcome(verify_launch_ticket_signature_only(forge(*issuer, json_of(p), deployment::kEnvelopeContext), keys)),
            "invalid signature");
}

}  // namespace
}  // namespace korvane_proto::crypto
