#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane_proto::dto {
namespace {

const std::string kEnvelopeTail = R"("kid":"k","payload_b64":"p","sig_b64":"s"})";
const std::string kEnvelope = R"({"schema_version":1,)" + kEnvelopeTail;

template <class T>
std::string read_result(std::string_view doc) {
  auto r = from_json<T>(doc);
  return r ? "OK" : r.error().message;
}

struct Case {
  std::string doc;
  std::string expected;  // "OK" or the whole message
};

void run_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.expected) << "document: " << c.doc;
}

TEST(JsonReader, DocumentAndSyntaxRules) {
  const std::string sv = R"({"schema_version":)";  // 18 bytes
  run_cases(
      {
          {kEnvelope, "OK"},
          {" \t\r\n" + kEnvelope + "\n\n", "OK"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"   ", "EOF while parsing a value at line 1 column 3"},
          {"x", "expected value at line 1 column 1"},
          {"\xEF\xBB\xBF" + kEnvelope, "expected value at line 1 column 1"},
          {" \f{}", "expected value at line 1 column 2"},
          {"{", "EOF while parsing an object at line 1 column 1"},
          {kEnvelope + "x", "trailing characters at line 1 column 63"},
          {kEnvelope + "\n" + kEnvelope, "trailing characters at line 2 column 1"},
          {kEnvelope + kEnvelope, "trailing characters at line 1 column 63"},
          {R"({"kid" "a"})", "expected `:` at line 1 column 8"},
          {R"({"kid")", "EOF while parsing an object at line 1 column 6"},
          {R"({"kid":"a" "x"})", "expected `,` or `}` at line 1 column 12"},
          {R"({"kid":"a",})", "trailing comma at line 1 column 12"},
          {R"({"kid":"a",)", "EOF while parsing an object at line 1 column 11"},
          {R"({1:2})", "key must be a string at line 1 column 2"},
          {R"({"kid":tru})", "expected ident at line 1 column 11"},
          {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
          {R"({"kid":)", "EOF while parsing a value at line 1 column 7"},
          {"{\"kid\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
          {R"({"kid":"\q"})", "invalid escape at line 1 column 10"},
          {R"({"kid":"\u12G4"})", "invalid escape at line 1 column 13"},
          {R"({"kid":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
          {R"({"kid":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
          {R"({"kid":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
          {"{\"kid\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
          {"{\"kid\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 9"},
          {"{\"kid\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
          {R"({"kid":"ab)", "EOF while parsing a string at line 1 column 10"},
          {sv + "01}", "invalid number at line 1 column 20"},
          {sv + "-}", "invalid number at line 1 column 20"},
          {sv + "1.}", "invalid number at line 1 column 21"},
          {sv + "1e}", "invalid number at line 1 column 21"},
          {sv + "1.", "EOF while parsing a value at line 1 column 20"},
          {sv + "1e400}", "number out of range at line 1 column 23"},
          {sv + "-1e400}", "number out of range at line 1 column 24"},
          {"{\n  \"kid\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 10"},
      },
      &read_result<SignedEnvelope>);
}

TEST(JsonReader, RecordShapeRules) {
  run_cases(
      {
          {"[]", "invalid type: sequence, expected struct SignedEnvelope at line 1 column 0"},
          {"5", "invalid type: integer `5`, expected struct SignedEnvelope at line 1 column 1"},
          {"null", "invalid type: null, expected struct SignedEnvelope at line 1 column 4"},
          {R"("a\"b")", "invalid type: string \"a\\\"b\", expected struct SignedEnvelope at line 1 column 6"},
          {"{}", "missing field `schema_version` at line 1 column 2"},
          {R"({"schema_version":1,"kid":"k","payload_b64":"p"})", "missing field `sig_b64` at line 1 column 48"},
          {R"({"kid":"a","kid":"b"})", "duplicate field `kid` at line 1 column 16"},
          {R"({"kid":"a","k\u0069d":"b"})", "duplicate field `kid` at line 1 column 21"},
          {R"({"KID":"a","schema_version":1,"payload_b64":"p","sig_b64":"s"})", "missing field `kid` at line 1 column 62"},
          // Unknown keys are skipped whatever they hold, anywhere in the object.
          {R"({"comment":{"a":[1,{"b":null}],"c":"x\n"},)" + kEnvelope.substr(1), "OK"},
          {kEnvelope.substr(0, kEnvelope.size() - 1) + R"(,"z":[true,false,-1.5e3,[]]})", "OK"},
          // ...but must still be well-formed JSON.
          {R"({"comment":[1 2],)" + kEnvelope.substr(1), "expected `,` or `]` at line 1 column 15"},
          {R"({"comment":[1,],)" + kEnvelope.substr(1), "trailing comma at line 1 column 15"},
          {R"({"comment":[)", "EOF while parsing a list at line 1 column 12"},
      },
      &read_result<SignedEnvelope>);
}

TEST(JsonReader, MemberTypes) {
  const std::string sv = R"({"schema_version":)";
  run_cases(
      {
          {sv + "-1," + kEnvelopeTail, "invalid value: integer `-1`, expected u32 at line 1 column 20"},
          {sv + "1.5," + kEnvelopeTail, "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
          {sv + "2e0," + kEnvelopeTail, "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
          {sv + "-0," + kEnvelopeTail, "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
          {sv + "4294967295," + kEnvelopeTail, "OK"},
          {sv + "4294967296," + kEnvelopeTail, "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
          {sv + "18446744073709551616," + kEnvelopeTail,
           "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 38"},
          {sv + "1e16," + kEnvelopeTail, "invalid type: floating point `1e16`, expected u32 at line 1 column 22"},
          {sv + "0.001," + kEnvelopeTail, "invalid type: floating point `0.001`, expected u32 at line 1 column 23"},
          {sv + "1e-400," + kEnvelopeTail, "invalid type: floating point `0.0`, expected u32 at line 1 column 24"},
          {sv + R"("1",)" + kEnvelopeTail, "invalid type: string \"1\", expected u32 at line 1 column 21"},
          {sv + "null," + kEnvelopeTail, "invalid type: null, expected u32 at line 1 column 22"},
          {sv + "true," + kEnvelopeTail, "invalid type: boolean `true`, expected u32 at line 1 column 22"},
          {sv + "{}," + kEnvelopeTail, "invalid type: map, expected u32 at line 1 column 18"},
          {sv + "[1]," + kEnvelopeTail, "invalid type: sequence, expected u32 at line 1 column 18"},
          {R"({"kid":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
          {R"({"kid":null})", "invalid type: null, expected a string at line 1 column 11"},
          // A syntax fault inside a mistyped value wins over the type.
          {sv + R"("\x",)" + kEnvelopeTail, "invalid escape at line 1 column 21"},
      },
      &read_result<SignedEnvelope>);
}

TEST(JsonReader, IntegerWidthsAndSignedness) {
  const auto one = []<class T>(std::type_identity<T>, std::string_view doc) {
    auto r = from_json<T>(doc);
    return r ? "OK" : r.error().message;
  };
  using I32 = std::type_identity<std::int32_t>;
  using I64 = std::type_identity<std::int64_t>;
  using U64 = std::type_identity<std::uint64_t>;
  using U8 = std::type_identity<std::uint8_t>;
  using I16 = std::type_identity<std::int16_t>;
  EXPECT_EQ(one(I32{}, "2147483647"), "OK");
  EXPECT_EQ(one(I32{}, "-2147483648"), "OK");
  EXPECT_EQ(one(I32{}, "2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(one(I32{}, "-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(one(I64{}, "9223372036854775807"), "OK");
  EXPECT_EQ(one(I64{}, "-9223372036854775808"), "OK");
  EXPECT_EQ(one(I64{}, "9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(one(I64{}, "-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(one(U64{}, "18446744073709551615"), "OK");
  EXPECT_EQ(one(U64{}, "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(one(U8{}, "256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(one(I16{}, "-32769"), "invalid value: integer `-32769`, expected i16 at line 1 column 6");
  EXPECT_EQ(one(std::type_identity<double>{}, "-3"), "OK");
  EXPECT_EQ(from_json<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(from_json<std::uint64_t>(" 18446744073709551615 ").value(), UINT64_MAX);
  EXPECT_EQ(from_json<double>("1.25e2").value(), 125.0);
  EXPECT_EQ(from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

std::string nested(std::size_t arrays) {
  return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "," + kEnvelope.substr(1);
}

TEST(JsonReader, RecursionLimitCountsTheOutermostObject) {
  // Outer object + 126 arrays = 127 levels: reads.
  EXPECT_EQ(read_result<SignedEnvelope>(nested(126)), "OK");
  // 128 levels: refused at the 127th bracket (column 5 + 127).
  EXPECT_EQ(read_result<SignedEnvelope>(nested(127)), "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(read_result<SignedEnvelope>(nested(100000)), "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(read_result<std::vector<std::vector<int>>>(std::string(127, '[') + std::string(127, ']')),
            "invalid type: sequence, expected i32 at line 1 column 2");
  auto deep = std::string(127, '[') + std::string(127, ']');
  JsonReader r(deep);
  EXPECT_TRUE(r.skip_value().has_value());
  EXPECT_TRUE(r.finish().has_value());
  deep = std::string(128, '[') + std::string(128, ']');
  JsonReader r2(deep);
  EXPECT_EQ(r2.skip_value().error().message, "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, DescribesStringsLikeDebugText) {
  EXPECT_EQ(JsonReader::describe_string("a\nb\x01\x7f\"\\"), "string \"a\\nb\\u{1}\\u{7f}\\\"\\\\\"");
  EXPECT_EQ(JsonReader::describe(JsonNumber{JsonNumber::Kind::Float, 0, 0, 100.0}), "floating point `100.0`");
  EXPECT_EQ(JsonReader::describe(JsonNumber{JsonNumber::Kind::Float, 0, 0, 1e-7}), "floating point `1e-7`");
  EXPECT_EQ(JsonReader::describe(JsonNumber{JsonNumber::Kind::Float, 0, 0, 123456.789}), "floating point `123456.789`");
}

}  // namespace
}  // namespace korvane_proto::dto
