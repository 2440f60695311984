// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/json_writer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/crypto/protected_token.hpp>

namespace korvane_proto::dto {
namespace {

struct Inner {
  std::int32_t n = 0;
};
struct Sample {
  std::string text;
  std::int64_t big = 0;
  std::uint64_t ubig = 0;
  bool flag = false;
  std::optional<std::string> left_out;
  std::optional<std::string> as_null;
  std::vector<Inner> items;
  std::optional<Inner> inner;
  crypto::ProtectedToken token;
};

}  // namespace

template <>
struct JsonRecord<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field::required("n", &Inner::n)};
};
template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view name = "Sample";
  // left_out and as_null have the same type; the field rule alone decides how an empty one is
  // written. Under optional the key disappears, under nullable it stays with the value null.
  static constexpr auto fields = std::tuple{
      field::required("text", &Sample::text),          field::required("big", &Sample::big),
      field::required("ubig", &Sample::ubig),          field::required("flag", &Sample::flag),
      field::optional("left_out", &Sample::left_out),  field::nullable("as_null", &Sample::as_null),
      field::defaulted("items", &Sample::items),       field::optional("inner", &Sample::inner),
      field::required("token", &Sample::token),
  };
};

namespace {

TEST(JsonWriter, WritesMembersInDeclarationOrderWithNonesLeftOutOrNull) {
  Sample s;
  s.text = "a";
  // Both extremes would lose digits if integers were passed through a double on the way.
  s.big = INT64_MIN;
  s.ubig = UINT64_MAX;
  s.flag = true;
  s.items = {{1}, {-2}};
  s.token = crypto::ProtectedToken("tok");
  auto out = to_json(s);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out,
            R"({"text":"a","big":-9223372036854775808,"ubig":18446744073709551615,"flag":true,)"
            R"("as_null":null,"items":[{"n":1},{"n":-2}],"token":"tok"})");

  // What is written reads back to the same values.
  auto back = from_json<Sample>(*out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->big, INT64_MIN);
  EXPECT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->token.expose(), "tok");
  EXPECT_FALSE(back->as_null);
}

TEST(JsonWriter, EscapesTextsAsStandardJson) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control character case gives its length, 4, because its first byte is NUL and would end a
  // plain C string. The slash, 0x7f and multi-byte UTF-8 are expected to pass unescaped.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.string(c.in);
    auto out = w.finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
  }
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  // The number is the offset where the bad sequence starts, not where it breaks off: three letters
  // and then a cut three-byte sequence give 3.
  for (const auto& [bad, at] : std::vector<std::pair<std::string, int>>{
           {"ab\xff", 2}, {"\xc0\xaf", 0}, {"x\xed\xa0\x80", 1}, {"abc\xe2\x82", 3}}) {
    JsonWriter w;
    w.begin_object();
    w.key("k");
    w.string(bad);
    w.end_object();
    auto out = w.finish();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "invalid UTF-8 in string at byte " + std::to_string(at));
  }
}

TEST(JsonWriter, WritesNumbersInPlainForm) {
  JsonWriter w;
  w.begin_array();
  // 1.0 must keep its fraction, 1e20 must lose the plus sign and 1e-7 the padding zero of its
  // exponent. The integer 0 written later gets no fraction.
  for (double d : {1.0, 1.5, -0.25, 1e20, 1e-7, 123456789.0}) w.number(d);
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.integer(0);
  w.end_array();
  auto out = w.finish();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[1.0,1.5,-0.25,1e20,1e-7,123456789.0,null,0]");
}

TEST(ProtectedToken, DebugFormNeverShowsTheToken) {
  const crypto::ProtectedToken t("secret-ticket");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "ProtectedToken([REDACTED])");
  EXPECT_EQ(t.debug_string(), "ProtectedToken([REDACTED])");
  // An empty token prints the same text, so the form does not tell whether one is set.
  EXPECT_EQ(crypto::ProtectedToken().debug_string(), "ProtectedToken([REDACTED])");
  EXPECT_EQ(t.expose(), "secret-ticket");
}

}  // namespace
}  // namespace korvane_proto::dto
