// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/launch_ticket.hpp>

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <korvane_proto/dto/json_writer.hpp>

namespace korvane_proto::dto {
namespace {

// The members have distinct values, so two that are swapped on the way show up in a comparison.
LaunchTicketPayload sample() {
  LaunchTicketPayload p;
  p.kid = "lt-202612";
  p.jti = "jti-1";
  p.did = "dev-7";
  p.nonce = crypto::SecretString("n0nce");
  p.chn = "release";
  p.lbld = 18;
  p.cver = "1.2.3";
  p.cbld = 42;
  p.csha = "ab12";
  p.mfp = "cd34";
  p.iat = 100;
  p.exp = 200;
  return p;
}

std::string written(const LaunchTicketPayload& p) {
  // EXPECT_TRUE lets the function go on after a failure, hence the empty text below in place of
  // reading a value that is not there.
  auto out = to_json_secret(p);
  EXPECT_TRUE(out) << out.error().message;
  return out ? std::string(out->view()) : std::string();
}

TEST(LaunchTicketPayload, WrittenCompactInTheFixedOrder) {
  EXPECT_EQ(written(sample()),
            R"({"kid":"lt-202612","jti":"jti-1","did":"dev-7","nonce":"n0nce","chn":"release","lbld":18,)"
            R"("cver":"1.2.3","cbld":42,"csha":"ab12","mfp":"cd34","iat":100,"exp":200})");

  LaunchTicketPayload p = sample();
  // The quote, the backslash and the two control characters must be escaped, while the slash, the
  // two-byte letter and 0x7f stay as they are.
  p.cver = "a\"b\\c/d\x01\n\xc3\xa9\x7f";
  p.lbld = INT32_MIN;
  p.cbld = INT32_MAX;
  p.iat = INT64_MIN;
  p.exp = INT64_MAX;
  const std::string text = written(p);
  EXPECT_NE(text.find(R"("lbld":-2147483648,"cver":"a\"b\\c/d\u0001\n)" "\xc3\xa9\x7f" R"(","cbld":2147483647,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("iat":-9223372036854775808,"exp":9223372036854775807})"), std::string::npos) << text;

  // The byte 0xff cannot occur in UTF-8, so the fault is at offset 0 of this member, not of the
  // document.
  p.did = "\xff";
  EXPECT_EQ(to_json_secret(p).error().message, "invalid UTF-8 in string at byte 0");
}

TEST(LaunchTicketPayload, ReadsWhatItWritesInAnyOrderWithUnknownKeysSkipped) {
  LaunchTicketPayload p = sample();
  p.cver = "q\"\\\x01";
  p.iat = INT64_MIN;
  auto back = from_json<LaunchTicketPayload>(written(p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);

  // kid comes last and exp first, and the nested value of extra has to be skipped as a whole for
  // the members after it to be found.
  auto shuffled = from_json<LaunchTicketPayload>(
      R"({"exp":2,"iat":1,"extra":{"x":[1,2]},"mfp":"m","csha":"c","cbld":3,"cver":"v","lbld":4,"chn":"ch","nonce":"n","did":"d","jti":"j","kid":"lt-x"})");
  ASSERT_TRUE(shuffled) << shuffled.error().message;
  EXPECT_EQ(shuffled->kid, "lt-x");
  EXPECT_EQ(shuffled->nonce.view(), "n");
  EXPECT_EQ(shuffled->lbld, 4);
  EXPECT_EQ(shuffled->exp, 2);
}

TEST(LaunchTicketPayload, ReadingErrors) {
  const std::string full = written(sample());
  // Cut before the comma of exp and closed again. The error is placed at that closing brace, so
  // its column equals the length of the text.
  const std::string without_exp = full.substr(0, full.find(R"(,"exp")")) + "}";
  // Dropping the opening brace of full puts its own kid second. In {"kid":"a","kid" the closing
  // quote of the second key is character 16, the column expected below.
  const std::string twice_kid = R"({"kid":"a",)" + full.substr(1);
  // Columns count from 1 and point at the last character read: in {"lbld":2147483648} the digits
  // fill columns 9 to 18, so the range error is at 18. Trailing text is reported at its first
  // character, one past the full document.
  const struct {
    std::string doc;
    std::string message;
  } cases[] = {
      {"\"ticket\"", "invalid type: string \"ticket\", expected struct LaunchTicketPayload at line 1 column 8"},
      {without_exp, "missing field `exp` at line 1 column " + std::to_string(without_exp.size())},
      {R"({"kid":"lt-1"})", "missing field `jti` at line 1 column 14"},
      {twice_kid, "duplicate field `kid` at line 1 column 16"},
      {R"({"lbld":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"nonce":null})", "invalid type: null, expected a string at line 1 column 13"},
      {full + full, "trailing characters at line 1 column " + std::to_string(full.size() + 1)},
  };
  for (const auto& c : cases) {
    auto r = from_json<LaunchTicketPayload>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
  }
}

TEST(LaunchTicketPayload, DiagnosticFormNeverShowsTheNonce) {
  LaunchTicketPayload p = sample();
  p.nonce = crypto::SecretString("super-secret-nonce");
  // The quote and line feed must come out escaped, which keeps the form on one line.
  p.jti = "j\"1\n";
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(),
            R"(LaunchTicketPayload { kid: "lt-202612", jti: "j\"1\n", did: "dev-7", nonce: "[REDACTED]", )"
            R"(chn: "release", lbld: 18, cver: "1.2.3", cbld: 42, csha: "ab12", mfp: "cd34", iat: 100, exp: 200 })");
  EXPECT_EQ(p.debug_string(), os.str());
  EXPECT_EQ(p.clone(), p);
}

}  // namespace
}  // namespace korvane_proto::dto
