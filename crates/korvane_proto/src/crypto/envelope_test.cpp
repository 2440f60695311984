// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/envelope.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/deployment.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/fixture_keys_test_support.hpp"

namespace korvane_proto::crypto {
namespace {

using dto::ArtifactManifest;
using dto::ChannelHead;
using dto::SignedEnvelope;
using Bytes = std::vector<std::uint8_t>;

// Builds signed envelopes in memory and checks what verify_signed_envelope makes of them, mostly
// by comparing one display string per case. sign_envelope signs the deployment context followed by
// the payload but stores only the payload and signature, so signer and verifier must agree on the
// context separately. The Envelope fixture holds two fixed keys, of which only beta may revoke.
// The PinnedChannel tests use seed files and the deployment's pinned keys instead, and follow the
// path from a channel head through its revocation list to an artifact manifest.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Rebuilds the exact byte string the verifier checks: context first, payload directly after it,
// with no separator or length between them.
Bytes with_context(std::string_view payload) {
  Bytes b(deployment::kEnvelopeContext.size() + payload.size());
  std::copy(deployment::kEnvelopeContext.begin(), deployment::kEnvelopeContext.end(), b.begin());
  std::copy(payload.begin(), payload.end(), b.begin() + deployment::kEnvelopeContext.size());
  return b;
}

// Repeats one byte 32 times as the seed, so the same byte gives the same key and the same
// signatures on each run.
Ed25519SigningKey key_from_byte(std::uint8_t b) { return Ed25519SigningKey::from_seed(Bytes(32, b)).value(); }

// The signature covers the raw payload bytes, not their Base64 text. The schema version is fixed
// at 1, the one value the verifier accepts; tests that need another change the returned envelope.
SignedEnvelope sign_envelope(const Ed25519SigningKey& key, std::string kid, std::string_view payload) {
  const auto sig = key.sign(with_context(payload));
  return SignedEnvelope{1, std::move(kid), base64_encode(bytes_of(payload)), base64_encode(sig)};
}

// Goes through from_hex so that the key passes the same checks as a configured one; value() throws
// if it is refused.
RuntimePubKey runtime_key(std::string kid, bool may_revoke, const Ed25519SigningKey& key) {
  return RuntimePubKey::from_hex(kid, may_revoke, hex_encode(key.public_key())).value();
}

// Flattens success and failure into one string, such as "OK alpha" or "invalid signature", so a
// table row can state either outcome in the same column.
std::string outcome(const std::expected<VerifiedEnvelope<ChannelHead>, ProtoError>& r) {
  return r ? "OK " + r->kid : r.error().display();
}

// One line of 146 bytes. A JSON error below is expected at column 146, so changing this text means
// changing that number too.
const std::string kHead =
    R"({"schema_version":1,"channel":"release","issued_at":1,"expires_at":2,"launcher":{"build_number":18,"manifest_sha256":"ab"},"revoked_kids":["old"]})";

class Envelope : public ::testing::Test {
 protected:
  Ed25519SigningKey alpha_ = key_from_byte(0xA1);
  Ed25519SigningKey beta_ = key_from_byte(0xB2);
  // Must stay declared after alpha_ and beta_: members are initialised in declaration order, and
  // this one reads both.
  std::vector<RuntimePubKey> keys_ = {runtime_key("alpha", false, alpha_), runtime_key("beta", true, beta_)};

  // Uses the overload without a context argument, so cases that go through here are checked
  // against this build's own context.
  std::string verify(const SignedEnvelope& env, const std::vector<std::string>& revoked = {}) {
    return outcome(verify_signed_envelope<ChannelHead>(env, keys_, revoked));
  }
};

TEST_F(Envelope, VerifiedResultCarriesValueKidPayloadAndRight) {
  auto r = verify_signed_envelope<ChannelHead>(sign_envelope(alpha_, "alpha", kHead), keys_, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->kid, "alpha");
  EXPECT_EQ(r->payload, bytes_of(kHead));
  // The right comes from the key that verified, not from the payload: the same head signed by beta
  // yields true further down.
  EXPECT_FALSE(r->may_revoke);
  EXPECT_EQ(r->value.channel, "release");
  ASSERT_TRUE(r->value.launcher);
  EXPECT_EQ(r->value.launcher->build_number, 18);
  // The list is returned as signed even though alpha may not revoke. Whether it takes effect is
  // decided later, by effective_revoked_kids.
  EXPECT_EQ(r->value.revoked_kids, std::vector<std::string>{"old"});

  auto b = verify_signed_envelope<ChannelHead>(sign_envelope(beta_, "beta", kHead), keys_, {});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->may_revoke);
}

TEST_F(Envelope, AnotherContextStringIsAnotherSignatureScheme) {
  // The string is 19 characters and a line feed, 20 bytes in all, so the array holds it exactly,
  // without the terminating zero.
  std::array<std::uint8_t, 20> other{};
  std::copy_n("OTHER-DEPLOYMENT-V1\n", 20, other.begin());
  Bytes msg(other.begin(), other.end());
  msg.insert(msg.end(), kHead.begin(), kHead.end());
  const SignedEnvelope env{1, "alpha", base64_encode(bytes_of(kHead)), base64_encode(alpha_.sign(msg))};
  // Checked crosswise: each envelope verifies under the context it was signed with and fails under
  // the other, which shows that the context is really part of the signed bytes.
  EXPECT_EQ(outcome(verify_signed_envelope<ChannelHead>(env, keys_, {}, other)), "OK alpha");
  EXPECT_EQ(verify(env), "invalid signature");  // this build's context
  const SignedEnvelope ours = sign_envelope(alpha_, "alpha", kHead);
  EXPECT_EQ(outcome(verify_signed_envelope<ChannelHead>(ours, keys_, {}, other)), "invalid signature");
  EXPECT_EQ(outcome(verify_signed_envelope<ChannelHead>(ours, keys_, {}, deployment::kEnvelopeContext)), "OK alpha");
}

TEST_F(Envelope, StepsInOrder) {
  const SignedEnvelope good = sign_envelope(alpha_, "alpha", kHead);
  // Takes a fresh copy of the good envelope for each row, so changes in one case never leak into
  // the next.
  const auto modified = [&](auto change) {
    SignedEnvelope e = good;
    change(e);
    return e;
  };
  // A signature of 64 bytes takes 86 Base64 characters without padding. The added "==" would be
  // right in padded Base64 but must be refused here.
  const std::string pad_sig = [&] {
    std::string s = good.sig_b64;
    return s + "==";
  }();
  // Several rows break more than one thing to show which check speaks first: schema version,
  // revocation, key lookup, payload Base64, signature Base64, signature length, signature. The
  // first row of that kind has a bad version, a revoked unknown kid and a bad signature, and only
  // the version is reported. Offset 86 in the trailing-space row is the length of the untouched
  // signature text.
  const struct {
    const char* what;
    SignedEnvelope env;
    std::vector<std::string> revoked;
    std::string outcome;
  } cases[] = {
      {"valid", good, {}, "OK alpha"},
      {"revocation of another kid", good, {"beta"}, "OK alpha"},
      {"schema 2 wins over everything", modified([](auto& e) { e.schema_version = 2; e.kid = "ghost"; e.sig_b64 = "!"; }),
       {"ghost"}, "invalid format: unsupported envelope schema_version: 2"},
      {"schema 0", modified([](auto& e) { e.schema_version = 0; }), {}, "invalid format: unsupported envelope schema_version: 0"},
      {"revoked before lookup", modified([](auto& e) { e.kid = "ghost"; }), {"x", "ghost"}, "revoked key id: ghost"},
      {"revoked known kid", good, {"alpha"}, "revoked key id: alpha"},
      {"kid compared byte for byte", good, {"Alpha", "alpha "}, "OK alpha"},
      {"unknown kid", modified([](auto& e) { e.kid = "ALPHA"; }), {}, "unknown key id: ALPHA"},
      {"payload before signature", modified([](auto& e) { e.payload_b64 += "="; e.sig_b64 = "!"; }), {},
       "base64 error: Invalid padding"},
      {"payload trailing line feed", modified([](auto& e) { e.payload_b64 += "\n"; }), {},
       "base64 error: Invalid symbol 10, offset " + std::to_string(good.payload_b64.size()) + "."},
      {"payload leading space", modified([](auto& e) { e.payload_b64 = " " + e.payload_b64; }), {},
       "base64 error: Invalid symbol 32, offset 0."},
      {"signature padded", modified([&](auto& e) { e.sig_b64 = pad_sig; }), {}, "base64 error: Invalid padding"},
      {"signature standard alphabet", modified([](auto& e) { e.sig_b64[0] = '+'; }), {},
       "base64 error: Invalid symbol 43, offset 0."},
      {"signature standard alphabet /", modified([](auto& e) { e.sig_b64[5] = '/'; }), {},
       "base64 error: Invalid symbol 47, offset 5."},
      {"signature trailing space", modified([](auto& e) { e.sig_b64 += " "; }), {},
       "base64 error: Invalid symbol 32, offset 86."},
      {"signature 63 bytes", modified([](auto& e) { e.sig_b64 = base64_encode(Bytes(63, 1)); }), {}, "invalid signature"},
      {"signature 65 bytes", modified([](auto& e) { e.sig_b64 = base64_encode(Bytes(65, 1)); }), {}, "invalid signature"},
      {"signature by another key", modified([&](auto& e) { e.kid = "beta"; }), {}, "invalid signature"},
      {"altered payload", modified([](auto& e) { e.payload_b64 = base64_encode(bytes_of(kHead + " ")); }), {},
       "invalid signature"},
      {"signature without context string",
       modified([&](auto& e) { e.sig_b64 = base64_encode(alpha_.sign(bytes_of(kHead))); }), {}, "invalid signature"},
      {"signature over the Base64 text",
       modified([&](auto& e) { e.sig_b64 = base64_encode(alpha_.sign(with_context(e.payload_b64))); }), {},
       "invalid signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.env, c.revoked), c.outcome) << c.what;
}

TEST_F(Envelope, FirstKeyWithTheKidDecides) {
  // Two keys now share the kid, with the wrong one in front. The lookup stops at the first match
  // and does not fall back to the second, although that one would verify.
  keys_.insert(keys_.begin(), runtime_key("alpha", true, beta_));
  EXPECT_EQ(verify(sign_envelope(alpha_, "alpha", kHead)), "invalid signature");
}

TEST_F(Envelope, PayloadIsParsedOnlyAfterTheSignature) {
  // Error positions count from 1 in the payload: {"schema_version":1} is 20 bytes long, and the
  // missing field is noticed at its closing brace, column 20. The last row shows that a trailing
  // line break is allowed, while a second JSON value is not.
  const struct {
    std::string payload;
    std::string outcome;
  } cases[] = {
      {R"({"schema_version":1})", "json error: missing field `channel` at line 1 column 20"},
      {"[1]", "json error: invalid type: sequence, expected struct ChannelHead at line 1 column 0"},
      {kHead + "\n{}", "json error: trailing characters at line 2 column 1"},
      {"what", "json error: expected value at line 1 column 1"},
      {"nil", "json error: expected ident at line 1 column 2"},
      {kHead + "\r\n", "OK alpha"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(sign_envelope(alpha_, "alpha", c.payload)), c.outcome) << c.payload;
    // The same bytes unsigned: the signature check fails first.
    SignedEnvelope forged = sign_envelope(alpha_, "alpha", kHead);
    // Swaps the payload but keeps the signature made over kHead. A JSON error here would mean that
    // unverified bytes had reached the parser.
    forged.payload_b64 = base64_encode(bytes_of(c.payload));
    EXPECT_EQ(verify(forged), "invalid signature") << c.payload;
  }
  // A valid ChannelHead is no ArtifactManifest.
  auto m = verify_signed_envelope<ArtifactManifest>(sign_envelope(alpha_, "alpha", kHead), keys_, {});
  // The signature is good, but it does not say which type was meant. The required fields of the
  // requested type are what keep one kind of document from passing as another.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ProtoError::Kind::Json);
  // Column 146 is the closing brace of kHead, where the parser finds that the field never came.
  EXPECT_EQ(m.error().display(), "json error: missing field `artifact` at line 1 column 146");
}

// ---- The pinned demo deployment, signed with its fixture seeds --------------

using test::fixture_key;

const std::string kManifest =
    R"({"schema_version":1,"artifact":"launcher","channel":"release","os":"windows","arch":"x86_64","version":"1.0","build_number":18,"published_at":3,"binary":{"filename":"korvane-launcher.exe","raw_sha256":"a","raw_size":1,"blob_sha256":"b","blob_size":2,"compression":"zstd"}})";

TEST(PinnedChannel, RevocationOnlyFromTheRevocationKey) {
  auto rel = fixture_key("rel-202612.seed.hex");
  auto rec = fixture_key("rec-2026.seed.hex");
  ASSERT_TRUE(rel && rec) << "fixture seeds unreadable";
  // Signatures made with the fixture seeds can only verify if the build pins the matching public
  // keys, so with other pins the rest of the test has nothing to prove.
  if (hex_encode(rel->public_key()) != deployment::kReleasePubkeyHex ||
      hex_encode(rec->public_key()) != deployment::kRevocationPubkeyHex)
    GTEST_SKIP() << "this build pins keys other than the demo deployment's";
  const auto keys = pinned_manifest_pubkeys().value();
  const std::string revoking_head =
      R"({"schema_version":1,"channel":"release","issued_at":1,"expires_at":2,"revoked_kids":["rel-202612"]})";
  // Both manifests are signed once, up front, so the same envelope can be verified before and
  // after the revocation.
  const SignedEnvelope manifest_by_rel = sign_envelope(*rel, "rel-202612", kManifest);
  const SignedEnvelope manifest_by_rec = sign_envelope(*rec, "rec-2026", kManifest);

  // A head signed by the release key cannot revoke, not even itself.
  auto head = verify_signed_envelope<ChannelHead>(sign_envelope(*rel, "rel-202612", revoking_head), keys, {});
  ASSERT_TRUE(head) << head.error().display();
  // The head names the release kid, but may_revoke is false for its signer, so the effective list
  // is empty and the manifest below still verifies.
  auto revoked = effective_revoked_kids(head->may_revoke, head->value.revoked_kids);
  EXPECT_TRUE(revoked.empty());
  auto m = verify_signed_envelope<ArtifactManifest>(manifest_by_rel, keys, revoked);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->value.build_number, 18);
  EXPECT_EQ(m->value.binary.compression, "zstd");

  // A head signed by the revocation key revokes the release key.
  head = verify_signed_envelope<ChannelHead>(sign_envelope(*rec, "rec-2026", revoking_head), keys, {});
  ASSERT_TRUE(head) << head.error().display();
  // The same head text, now from a signer with the right, yields the list unchanged.
  revoked = effective_revoked_kids(head->may_revoke, head->value.revoked_kids);
  EXPECT_EQ(revoked, std::vector<std::string>{"rel-202612"});
  EXPECT_EQ(verify_signed_envelope<ArtifactManifest>(manifest_by_rel, keys, revoked).error().display(),
            "revoked key id: rel-202612");
  // Revocation goes by kid: the manifest signed by the other key still passes under the same list.
  EXPECT_TRUE(verify_signed_envelope<ArtifactManifest>(manifest_by_rec, keys, revoked));

  // The channel head itself is verified with no revocation list.
  EXPECT_TRUE(verify_signed_envelope<ChannelHead>(sign_envelope(*rel, "rel-202612", revoking_head), keys, {}));
}

TEST(PinnedChannel, EnvelopeDocumentEndToEnd) {
  auto rel = fixture_key("rel-202612.seed.hex");
  ASSERT_TRUE(rel);
  const SignedEnvelope env = sign_envelope(*rel, "rel-202612", kManifest);
  // Puts the fields in another order and adds an unknown one and a final line feed, all of which
  // the reader must accept. The Base64 text can be pasted in unescaped because its alphabet has no
  // quote or backslash.
  const std::string doc = R"({"comment":"published by the demo","sig_b64":")" + env.sig_b64 + R"(","payload_b64":")" +
                          env.payload_b64 + R"(","kid":"rel-202612","schema_version":1})" + "\n";
  auto read = dto::from_json<SignedEnvelope>(doc);
  ASSERT_TRUE(read) << read.error().message;
  const auto keys = pinned_manifest_pubkeys().value();
  auto m = verify_signed_envelope<ArtifactManifest>(*read, keys, {});
  // With other pins the envelope must be refused, so that is asserted before the test is skipped.
  if (hex_encode(rel->public_key()) != deployment::kReleasePubkeyHex) {
    EXPECT_FALSE(m);
    GTEST_SKIP() << "this build pins keys other than the demo deployment's";
  }
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->kid, "rel-202612");
}

}  // namespace
}  // namespace korvane_proto::crypto
