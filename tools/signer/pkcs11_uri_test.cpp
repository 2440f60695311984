// SPDX-License-Identifier: Apache-2.0
#include "pkcs11_uri.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::signer::is_pkcs11_uri;
using korvane::signer::parse_pkcs11_uri;

// Pins down what the URI parser accepts, what it shows and what it refuses, using literal URIs
// alone, with no token, module or file involved. Each test asserts has_value before it reads
// fields or an error, because reading the side of a std::expected that is not there is undefined.
// The later tests run tables of cases, so a new rule usually needs only a new row.
TEST(Pkcs11Uri, TakesPathAndQueryAttributesPercentDecoded) {
  auto u = parse_pkcs11_uri(
      "pkcs11:token=Release%20HSM;manufacturer=SoftHSM%20project;serial=abc;model=SoftHSM%20v2;slot-id=7;"
      "object=rel-202612;type=private;id=%01%A0%ff?pin-value=12%3B4&module-path=/usr/lib/m.so");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->token, "Release HSM");
  EXPECT_EQ(u->manufacturer, "SoftHSM project");
  EXPECT_EQ(u->serial, "abc");
  EXPECT_EQ(u->model, "SoftHSM v2");
  EXPECT_EQ(u->slot_id, 7u);
  EXPECT_EQ(u->object, "rel-202612");
  EXPECT_EQ(u->type, "private");
  // Covers upper and lower case hex digits, and bytes above 0x7F, which pass through char and must
  // come out as 0xA0 and 0xFF.
  EXPECT_EQ(u->id, (std::vector<std::uint8_t>{0x01, 0xA0, 0xFF}));
  ASSERT_TRUE(u->pin_value.has_value());
  EXPECT_EQ(u->pin_value->view(), "12;4");
  EXPECT_EQ(u->module_path, "/usr/lib/m.so");
  // The PIN never shows in a message.
  EXPECT_EQ(u->shown,
            "pkcs11:token=Release%20HSM;manufacturer=SoftHSM%20project;serial=abc;model=SoftHSM%20v2;"
            "slot-id=7;object=rel-202612;type=private;id=%01%A0%ff?pin-value=[REDACTED]&"
            "module-path=/usr/lib/m.so");
}

TEST(Pkcs11Uri, SchemeIsCaseInsensitiveAndEmptyPathIsAnyToken) {
  // The colon is part of the scheme, so "pkcs11" is too short to match, and the scheme must open
  // the text, which rules out the file path.
  EXPECT_TRUE(is_pkcs11_uri("PKCS11:object=a"));
  EXPECT_FALSE(is_pkcs11_uri("pkcs11"));
  EXPECT_FALSE(is_pkcs11_uri("/keys/pkcs11:x"));
  // Nothing stands between the scheme and "?", so the path loop has no part to read and token
  // stays unset.
  auto u = parse_pkcs11_uri("pkcs11:?pin-source=file:/run/pin");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_FALSE(u->token.has_value());
  EXPECT_EQ(u->pin_source, "file:/run/pin");
}

// A value is shown up to where the parser ends it, and only when it is one
// the parser knows to be no secret.
TEST(Pkcs11Uri, ShownFormRedactsUpToTheParsersOwnBoundaries) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  // In the first row only the first "?" ends the path; the second one and the ";" belong to the
  // PIN "ab?cd;ef", and splitting there would show its tail. In the second row ";" does not end a
  // query value, but "&" does, so module-path is shown again.
  const Case cases[] = {
      {"pkcs11:object=a?pin-value=ab?cd;ef", "pkcs11:object=a?pin-value=[REDACTED]"},
      {"pkcs11:object=a?pin-value=ab;cd&module-path=/m.so", "pkcs11:object=a?pin-value=[REDACTED]&module-path=/m.so"},
      {"pkcs11:token=t;object=a?pin-source=/run/pin", "pkcs11:token=t;object=a?pin-source=/run/pin"},
      {"pkcs11:object=a;id=%01?pin-value=%31%32", "pkcs11:object=a;id=%01?pin-value=[REDACTED]"},
  };
  for (const auto& c : cases) {
    auto u = parse_pkcs11_uri(c.uri);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->shown, c.shown) << c.uri;
  }
  // Refused, still shown redacted: an unknown attribute may be a misspelt pin-value.
  for (const char* uri : {"pkcs11:object=a?pin_value=ab?cd;ef", "pkcs11:object=a;pinvalue=ab?x"}) {
    auto u = parse_pkcs11_uri(uri);
    ASSERT_FALSE(u.has_value()) << uri;
    // The searched letters occur in these URIs only inside the value, so finding them means that
    // it leaked. The second URI has no "cd", so the next check matters for the first one only.
    EXPECT_EQ(u.error().find("ab"), std::string::npos) << u.error();
    EXPECT_EQ(u.error().find("cd"), std::string::npos) << u.error();
  }
}

TEST(Pkcs11Uri, RefusesWhatItWouldOtherwiseIgnoreOrMisread) {
  struct Case {
    const char* uri;
    const char* message;
  };
  // Whole messages are compared, so a change of wording or redaction in the parser has to be
  // repeated here. "a%2" ends before its second digit, while "a%zz" has two characters that are
  // not hex. The last row shows that pin-value is known only in the query: in the path it is
  // refused, its value still hidden.
  const Case cases[] = {
      {"pkcs11:token=a;token=b", "attribute token given twice in the PKCS#11 URI pkcs11:token=a;token=b"},
      {"pkcs11:tokn=a", "unsupported attribute tokn in the PKCS#11 URI pkcs11:tokn=[REDACTED]"},
      {"pkcs11:object", "attribute 'object' without a value in the PKCS#11 URI pkcs11:object"},
      {"pkcs11:object=a%2", "a bad percent-encoding in attribute object in the PKCS#11 URI pkcs11:object=a%2"},
      {"pkcs11:object=a%zz", "a bad percent-encoding in attribute object in the PKCS#11 URI pkcs11:object=a%zz"},
      {"pkcs11:slot-id=x1", "slot-id 'x1' not a number in the PKCS#11 URI pkcs11:slot-id=x1"},
      {"pkcs11:object=a?pin-value=1&pin-source=/p",
       "both pin-value and pin-source in the PKCS#11 URI pkcs11:object=a?pin-value=[REDACTED]&pin-source=/p"},
      {"pkcs11:object=a?module-name=p11-kit-trust",
       "unsupported attribute module-name in the PKCS#11 URI pkcs11:object=a?module-name=[REDACTED]"},
      {"pkcs11:object=a?1234", "a query attribute without a name or value in the PKCS#11 URI pkcs11:object=a?[REDACTED]"},
      {"pkcs11:object=a?pin-value=1&=2", "a query attribute without a name or value in the PKCS#11 URI "
                                          "pkcs11:object=a?pin-value=[REDACTED]&=[REDACTED]"},
      {"pkcs11:pin-value=1", "unsupported attribute pin-value in the PKCS#11 URI pkcs11:pin-value=[REDACTED]"},
  };
  for (const auto& c : cases) {
    auto u = parse_pkcs11_uri(c.uri);
    ASSERT_FALSE(u.has_value()) << c.uri;
    EXPECT_EQ(u.error(), c.message);
  }
}

}  // namespace
