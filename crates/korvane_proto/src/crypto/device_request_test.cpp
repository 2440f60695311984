// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/device_request.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace korvane_proto::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the byte layout that a device request signs, then checks that signing and verifying agree
// on it. The layout tests compare the builder with strings put together by hand, so a change of
// order, separator or number format shows. The fixture signs one request, and its verify helper
// repeats that request with chosen inputs replaced, which ties a refusal to the change made.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// Joins the two with nothing between, so the caller supplies any separator. It also serves to
// lengthen a signature by one byte.
Bytes with_context(std::span<const std::uint8_t> context, std::string_view rest) {
  Bytes out(context.begin(), context.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Stands in for a digest; the builder copies this text without checking it.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// SHA-256 of zero bytes.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(DeviceRequestBytes, TheExampleByteForByte) {
  const Bytes b =
      build_device_req_signing_bytes({.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, kDigest);
  // 15 context bytes, 9 for "A\nB\n-5\nC\n" and 64 for the digest.
  ASSERT_EQ(b.size(), 88u);
  EXPECT_EQ(b, with_context(deployment::kDeviceReqContext, "A\nB\n-5\nC\n" + kDigest));
  EXPECT_EQ(b[14], ':');
  EXPECT_EQ(b.back(), 'f') << "no line feed at the end";
}

// Covers both ends of the 64-bit range, where the minimum needs all 20 characters of the builder's
// buffer.
TEST(DeviceRequestBytes, TimestampsInPlainDecimalAndTextsUnchanged) {
  const struct {
    std::int64_t ts;
    std::string text;
  } stamps[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1700000000, "1700000000"},
  };
  for (const auto& s : stamps) {
    const Bytes b = build_device_req_signing_bytes(
        {.part_a = "POST", .part_b = "/v1/x", .timestamp = s.ts, .part_c = "dev"}, kDigest);
    EXPECT_EQ(b, with_context(deployment::kDeviceReqContext, "POST\n/v1/x\n" + s.text + "\ndev\n" + kDigest));
    // The 19 is the 15-byte context plus four line feeds.
    EXPECT_EQ(b.size(), 4 + 5 + s.text.size() + 3 + 64 + 19u);
  }
  EXPECT_EQ(build_device_req_signing_bytes({.part_a = "-9223372036854775808",
                                            .part_b = "",
                                            .timestamp = std::numeric_limits<std::int64_t>::min(),
                                            .part_c = ""},
                                           "")
                .size(),
            20 + 20 + 19u);

  // Copied as they are: surrounding spaces, line feeds of their own, non-ASCII, any digest text.
  const Bytes b = build_device_req_signing_bytes(
      {.part_a = " a \n", .part_b = "\xc3\xa9", .timestamp = 1, .part_c = ""}, "NOT-HEX ");
  EXPECT_EQ(b, with_context(deployment::kDeviceReqContext, " a \n\n\xc3\xa9\n1\n\nNOT-HEX "));
  // Empty parts keep their line feeds, so the number of separators does not depend on the content.
  EXPECT_EQ(build_device_req_signing_bytes({.part_a = "", .part_b = "", .timestamp = 0, .part_c = ""}, ""),
            with_context(deployment::kDeviceReqContext, "\n\n0\n\n"));
}

// Members are initialised in the order they are declared: pk_ needs key_, and sig_ needs key_ and
// body_. Moving sig_ up would sign with members that do not exist yet.
class DeviceRequest : public ::testing::Test {
 protected:
  Ed25519SigningKey key_ = Ed25519SigningKey::from_seed(Bytes(32, 0x42)).value();
  Ed25519PublicKey pk_ = key_.public_key();
  Bytes body_ = bytes_of(R"({"hello":"world"})");
  std::string sig_ = sign_device_request(
      key_, {.part_a = "POST", .part_b = "/v1/device/heartbeat", .timestamp = 1700000000, .part_c = "dev-1"}, body_);

  // The defaults repeat the request signed in sig_, and a null body or pk means the fixture's own.
  // part_b and part_c stay fixed. The answer is a string so that a table can hold it.
  std::string verify(std::string_view sig, std::string_view a = "POST", std::int64_t ts = 1700000000,
                     const Bytes* body = nullptr, const Ed25519PublicKey* pk = nullptr) {
    auto r = verify_device_request(pk ? *pk : pk_,
                                   {.part_a = a, .part_b = "/v1/device/heartbeat", .timestamp = ts, .part_c = "dev-1"},
                                   body ? *body : body_, sig);
    return r ? "OK" : r.error().display();
  }
};

TEST_F(DeviceRequest, SignatureIsTheBase64OfEd25519OverTheSignedBytes) {
  // 63 of the 64 signature bytes fill 84 characters and the last byte takes two more, without
  // padding.
  EXPECT_EQ(sig_.size(), 86u);
  const Bytes raw = base64_decode(sig_).value();
  EXPECT_TRUE(ed25519_verify_strict(
      pk_,
      build_device_req_signing_bytes(
          {.part_a = "POST", .part_b = "/v1/device/heartbeat", .timestamp = 1700000000, .part_c = "dev-1"},
          sha256_hex(body_)),
      raw));
  // Signing a body must equal signing its digest, since the two entry points are interchangeable.
  EXPECT_EQ(sig_,
            sign_device_request_with_hash(
                key_, {.part_a = "POST", .part_b = "/v1/device/heartbeat", .timestamp = 1700000000, .part_c = "dev-1"},
                sha256_hex(body_)));
  EXPECT_EQ(
      sign_device_request(key_, {.part_a = "A", .part_b = "B", .timestamp = 1, .part_c = "C"}, {}),
      sign_device_request_with_hash(key_, {.part_a = "A", .part_b = "B", .timestamp = 1, .part_c = "C"}, kEmptySha))
      << "an empty body signs the SHA-256 of the empty string";
  // Deterministic.
  EXPECT_EQ(
      sign_device_request_with_hash(key_, {.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, kDigest),
      sign_device_request_with_hash(key_, {.part_a = "A", .part_b = "B", .timestamp = -5, .part_c = "C"}, kDigest));
  EXPECT_EQ(verify(sig_), "OK");
  EXPECT_TRUE(verify_device_request_with_hash(
      pk_, {.part_a = "POST", .part_b = "/v1/device/heartbeat", .timestamp = 1700000000, .part_c = "dev-1"},
      sha256_hex(body_), sig_));
}

// The refusals arise at different stages, such as decoding, length, key and the signature check
// itself, yet all must give the same error text.
TEST_F(DeviceRequest, EveryChangeAndEveryMalformedSignatureIsInvalidSignature) {
  // 'd' is 0x64 and 'e' is 0x65, so the bodies differ in a single bit.
  const Bytes other_body = bytes_of(R"({"hello":"worle"})");
  const Ed25519PublicKey other_pk = Ed25519SigningKey::from_seed(Bytes(32, 0x43)).value().public_key();
  Ed25519PublicKey not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  // Unlike the key above, this one does decode to a point, so its refusal has to come from the
  // strict verification.
  Ed25519PublicKey small_order{};
  small_order[0] = 1;  // the identity point
  ASSERT_FALSE(ed25519_point_decodes(not_a_point));
  const Bytes raw = base64_decode(sig_).value();
  // Everything after the context, written out by hand with the values the fixture signed.
  const std::string rest = "POST\n/v1/device/heartbeat\n1700000000\ndev-1\n" + sha256_hex(body_);
  // Signs with the right key over the right fields, so only the context can be the cause of a
  // refusal.
  const auto signed_with = [&](std::span<const std::uint8_t> context) {
    return base64_encode(key_.sign(with_context(context, rest)));
  };

  // "63 bytes" and "65 bytes" are well-formed Base64 and fail on length alone. "inner space" shows
  // that trimming touches only the ends. The other deployment's context is 15 bytes long like the
  // real one, so its content must count and not just its length.
  const struct {
    std::string name;
    std::string result;
  } cases[] = {
      {"part_a", verify(sig_, "GET")},
      {"timestamp", verify(sig_, "POST", 1700000001)},
      {"one body bit", verify(sig_, "POST", 1700000000, &other_body)},
      {"another key", verify(sig_, "POST", 1700000000, nullptr, &other_pk)},
      {"key not a point", verify(sig_, "POST", 1700000000, nullptr, &not_a_point)},
      {"small-order key", verify(sig_, "POST", 1700000000, nullptr, &small_order)},
      {"padding", verify(sig_ + "==")},
      {"standard alphabet", verify(std::string("+").append(sig_, 1))},
      {"inner space", verify(sig_.substr(0, 40) + " " + sig_.substr(40))},
      {"empty", verify("")},
      {"63 bytes", verify(base64_encode(std::span(raw).first(63)))},
      {"65 bytes", verify(base64_encode(with_context(raw, "x")))},
      {"one signature bit", verify(base64_encode([&] { Bytes r = raw; r[10] ^= 1; return r; }()))},
      {"without the context", verify(signed_with({}))},
      {"ticket context", verify(signed_with(deployment::kTicketContext))},
      {"another deployment's context", verify(signed_with(bytes_of("ACME-DEVICE-RQ:")))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, "invalid signature") << c.name;
  // Without this control, a mistake in rest would make the context rows pass for the wrong reason.
  EXPECT_EQ(verify(signed_with(deployment::kDeviceReqContext)), "OK") << "the helper above rebuilds the real bytes";
}

TEST_F(DeviceRequest, SignatureTextTrimmedOfWhiteSpace) {
  // The last text starts with U+00A0, so trimming must cover more than ASCII. The braced list
  // keeps its temporary strings alive for the whole loop, which makes the reference valid.
  for (const std::string& s : {"  " + sig_ + "  ", sig_ + "\n", "\t" + sig_ + "\r\n", "\xc2\xa0" + sig_})
    EXPECT_EQ(verify(s), "OK") << s;
}

}  // namespace
}  // namespace korvane_proto::crypto
