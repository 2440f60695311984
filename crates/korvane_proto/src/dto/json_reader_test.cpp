// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvane_proto::dto {
namespace {

// Holds every member but schema_version, plus the closing brace, so a test can write its own
// version value and a comma in front. It is 42 bytes long.
const std::string kEnvelopeTail = R"("kid":"k","payload_b64":"p","sig_b64":"s"})";
// Built from kEnvelopeTail during static initialisation, so it must stay defined after it in this
// file. The result is 62 bytes, which is why a stray byte straight after it is expected at column
// 63.
const std::string kEnvelope = R"({"schema_version":1,)" + kEnvelopeTail;

// Drops the parsed value and keeps only success or the message, so tests of values must call
// from_json themselves. T cannot be deduced from the argument; naming it gives each record type a
// plain function whose address run_cases can take.
template <class T>
std::string read_result(std::string_view doc) {
  auto r = from_json<T>(doc);
  return r ? "OK" : r.error().message;
}

// The expected text is compared in full, so a change of wording, backquotes or position in the
// reader shows up as a failure here.
struct Case {
  std::string doc;
  std::string expected;  // "OK" or the whole message
};

// EXPECT_EQ lets the table run on after a mismatch, and the streamed document tells which row
// failed, since rows carry no names. One reader function serves the whole table, so a table covers
// one record type.
void run_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.expected) << "document: " << c.doc;
}

TEST(JsonReader, DocumentAndSyntaxRules) {
  // Bytes of the value under test therefore start at column 19. In 01} the digit after the leading
  // zero is column 20, and in 1e400} the range error comes at column 23, after the last digit.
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
          {R"({"kid":"a",)", "EOF while parsing a value at line 1 column 11"},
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
          {"{\"kid\":\"\xFF\"}", "invalid unicode code point at line 1 column 10"},
          {"{\"kid\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 11"},
          {"{\"kid\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 12"},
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
  // Rows splice a member into the valid envelope: substr(1) drops its opening brace to add one in
  // front, and cutting the last byte drops the closing brace to add one behind.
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
          {R"({"comment":[1,],)" + kEnvelope.substr(1), "expected value at line 1 column 15"},
          {R"({"comment":[)", "EOF while parsing a list at line 1 column 12"},
      },
      &read_result<SignedEnvelope>);
}

// The spelling of a number decides its kind before the target type is checked. A fraction, an
// exponent, -0 or a magnitude beyond 64 bits makes it floating point and an invalid type, even for
// 2e0. An integer that merely misses the u32 range is an invalid value: 4294967295 passes and
// 4294967296 does not.
TEST(JsonReader, MemberTypes) {
  // An 18-byte prefix, so an object or array given for the number is told at column 18, before its
  // bracket, while true is told at column 22, after its last letter.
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

// Each width is tried at its last accepted value or just past it. The documents are bare numbers,
// so the expected column equals the length of the text.
TEST(JsonReader, IntegerWidthsAndSignedness) {
  // The type travels as an empty type_identity argument, because a templated lambda cannot be
  // given its type in angle brackets at an ordinary call.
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
  // One past the i64 maximum still fits u64, so it stays an integer and is an invalid value.
  EXPECT_EQ(one(I64{}, "9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the i64 minimum fits neither 64-bit type, so it becomes floating point, and the
  // message changes to an invalid type with the rounded value.
  EXPECT_EQ(one(I64{}, "-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(one(U64{}, "18446744073709551615"), "OK");
  EXPECT_EQ(one(U64{}, "-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(one(U8{}, "256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(one(I16{}, "-32769"), "invalid value: integer `-32769`, expected i16 at line 1 column 6");
  // A double target takes an integer token as well; only the integer targets are strict about the
  // kind.
  EXPECT_EQ(one(std::type_identity<double>{}, "-3"), "OK");
  // From here the values themselves are checked, since a result of OK would not reveal a wrong
  // sign or a lost digit at the ends of the range.
  EXPECT_EQ(from_json<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  // Whitespace is allowed on both sides of a bare value, not just around an object.
  EXPECT_EQ(from_json<std::uint64_t>(" 18446744073709551615 ").value(), UINT64_MAX);
  EXPECT_EQ(from_json<double>("1.25e2").value(), 125.0);
  EXPECT_EQ(from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// Puts balanced arrays under an unknown key in front of a valid envelope, so that depth is the
// sole thing that can fail. The first bracket is byte 6, after the five bytes of {"x": that open
// the document.
std::string nested(std::size_t arrays) {
  return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "," + kEnvelope.substr(1);
}

TEST(JsonReader, RecursionLimitCountsTheOutermostObject) {
  // Outer object + 126 arrays = 127 levels: reads.
  EXPECT_EQ(read_result<SignedEnvelope>(nested(126)), "OK");
  // 128 levels: refused at the 127th bracket (column 5 + 127).
  EXPECT_EQ(read_result<SignedEnvelope>(nested(127)), "recursion limit exceeded at line 1 column 132");
  // Far deeper input must fail at the same column as 127 arrays, which shows that reading stops at
  // the limit and does not depend on how much nesting follows.
  EXPECT_EQ(read_result<SignedEnvelope>(nested(100000)), "recursion limit exceeded at line 1 column 132");
  // Here the type settles it long before the depth does: two brackets match the two vectors, and
  // the third is refused as a sequence where an i32 belongs, with two bytes consumed.
  EXPECT_EQ(read_result<std::vector<std::vector<int>>>(std::string(127, '[') + std::string(127, ']')),
            "invalid type: sequence, expected i32 at line 1 column 2");
  // With no object around them, the arrays alone use up the 127 levels. finish is called after the
  // value has been skipped and confirms that nothing is left over.
  auto deep = std::string(127, '[') + std::string(127, ']');
  JsonReader r(deep);
  EXPECT_TRUE(r.skip_value().has_value());
  EXPECT_TRUE(r.finish().has_value());
  // The text is replaced only once r has no further use, and a second reader starts afresh on it.
  // The 128th bracket is refused at its own column.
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

// ---- Agreement with the reference reader, class by class ----------------------
// ChannelTarget: build_number (i32), manifest_sha256 (text), min_required_build.

TEST(JsonReaderAgreement, DuplicateKeyIsToldWhereTheObjectWouldClose) {
  // After the key, the whitespace behind it and a `}` there; not the colon or a comma.
  run_cases(
      {
          {R"({"build_number":1,"manifest_sha256":"a","build_number" :2})", "duplicate field `build_number` at line 1 column 55"},
          {R"({"build_number":1,"build_number"})", "duplicate field `build_number` at line 1 column 33"},
          {"{\"build_number\":1,\"build_number\" \n\t }", "duplicate field `build_number` at line 2 column 3"},
          {R"({"build_number":1,"build_number" ,"x":2})", "duplicate field `build_number` at line 1 column 33"},
          // Told before the missing colon or the end of the input.
          {R"({"build_number":1,"build_number")", "duplicate field `build_number` at line 1 column 32"},
          {R"({"manifest_sha256":"a","manifest_sha256" x)", "duplicate field `manifest_sha256` at line 1 column 41"},
      },
      &read_result<ChannelTarget>);
  // Inside a nested record only that record's brace counts.
  EXPECT_EQ(read_result<ChannelHead>(R"({"launcher":{"build_number":1,"build_number"  }}})"),
            "duplicate field `build_number` at line 1 column 47");
  // The same holds for a record that is an element of a list. The repeated key ends at byte 28, a
  // space follows, and the element's own brace is byte 30, which gives the column.
  EXPECT_EQ(read_result<AssetsIndex>(R"({"files":[{"path":"a","path" }]})"), "duplicate field `path` at line 1 column 30");
}

// The bad byte is noted, but the string is read to its end first, so any syntax fault later in the
// string wins. In the first row 0xFF is byte 39 and the closing quote is byte 42, the column told.
// The literals are split after \xFF because a following b or c would otherwise be taken as further
// hex digits.
TEST(JsonReaderAgreement, IllFormedUtf8InAReadStringIsToldAfterTheClosingQuote) {
  run_cases(
      {
          {"{\"build_number\":1,\"manifest_sha256\":\"a\xFF" "bc\"}", "invalid unicode code point at line 1 column 42"},
          {"{\"build_number\":1,\"x\xFF\":1}", "invalid unicode code point at line 1 column 22"},  // a key
          {"{\"build_number\":\"\xFF\"}", "invalid unicode code point at line 1 column 19"},       // mistyped
          {"{\"manifest_sha256\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 23"},
          {"{\"manifest_sha256\":\"\xC3\\u00e9\"}", "invalid unicode code point at line 1 column 28"},
          {"{\"build_number\":1,\n\"manifest_sha256\":\"\xFF\"}", "invalid unicode code point at line 2 column 21"},
          // The string's own faults come first.
          {"{\"manifest_sha256\":\"\xFF", "EOF while parsing a string at line 1 column 21"},
          {"{\"manifest_sha256\":\"\xFF\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
          {"{\"manifest_sha256\":\"\xFF\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 27"},
          {"{\"manifest_sha256\":\"\xFF\\q\"}", "invalid escape at line 1 column 23"},
          // Still refused in a skipped string, at the same place.
          {"{\"x\":\"a\xFF" "bc\",\"build_number\":1,\"manifest_sha256\":\"m\"}", "invalid unicode code point at line 1 column 11"},
          {"{\"x\":[\"\xF4\x90\x80\x80\"]}", "invalid unicode code point at line 1 column 12"},
      },
      &read_result<ChannelTarget>);
}

// Plain runs are scanned a word at a time: every kind of byte that ends a run
// is found wherever it falls in a word, and runs on past the words.
TEST(JsonReader, StringScanFindsEveryStopByteAtAnyOffset) {
  // The run of plain bytes starts at column 38, the base for the offsets below.
  const std::string prefix = R"({"build_number":1,"manifest_sha256":")";  // 37 bytes
  // Nine bytes are one more than a 64-bit word holds, so the scan has to pick up again after the
  // stop byte and cross at least one further word.
  const std::string tail(9, 'b');
  struct Kind {
    const char* name;
    std::string bytes;   // put after the run of 'a'
    std::string value;   // what follows the run in the value; empty with an error
    std::string error;   // "{col}" is the run length plus `offset`
    // A control character is told at its own column, 37 + run + 1, so the offset is 38. Ill-formed
    // UTF-8 is told at the closing quote, past the bad byte and the nine tail bytes, so its offset
    // is 48.
    int offset;
  };
  const Kind kinds[] = {
      {"closing quote", "\"}", "", "", 0},
      {"escape", "\\n" + tail + "\"}", "\n" + tail, "", 0},
      {"DEL is plain", "\x7F" + tail + "\"}", "\x7F" + tail, "", 0},
      {"two-byte character", "\xC3\xA9" + tail + "\"}", "\xC3\xA9" + tail, "", 0},
      {"control character", "\x01" + tail + "\"}",
       "", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column {col}", 38},
      {"ill-formed UTF-8", "\xFF" + tail + "\"}", "", "invalid unicode code point at line 1 column {col}", 48},
  };
  for (const Kind& k : kinds) {
    // Twenty-one lengths put the stop byte at every position of an eight-byte word more than twice
    // over, including directly after the opening quote.
    for (int run = 0; run <= 20; ++run) {
      SCOPED_TRACE(std::string(k.name) + ", after " + std::to_string(run) + " plain bytes");
      const std::string doc = prefix + std::string(static_cast<std::size_t>(run), 'a') + k.bytes;
      auto r = from_json<ChannelTarget>(doc);
      // An empty error marks a kind that must parse. The value is then compared too, because a
      // scan that dropped or repeated bytes at a word boundary could still report success.
      if (k.error.empty()) {
        // The fatal form is needed because the next line dereferences r. It ends the whole test,
        // so later kinds and runs are not tried after such a failure.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->manifest_sha256, std::string(static_cast<std::size_t>(run), 'a') + k.value);
      } else {
        ASSERT_FALSE(r);
        std::string expect = k.error;
        // Replaces the five characters of {col} with the real column; for the control character
        // after 3 plain bytes that is 3 + 38 = 41.
        expect.replace(expect.find("{col}"), 5, std::to_string(run + k.offset));
        EXPECT_EQ(r.error().message, expect);
      }
    }
  }
}

TEST(JsonReaderAgreement, ControlCharacterInASkippedStringIsToldAtTheByte) {
  run_cases(
      {
          {"{\"build_number\":1,\"x\":\"a\x01\",\"manifest_sha256\":\"a\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 24"},
          {"{\"x\":{\"k\x1F\":1}}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
          {"{\"x\":[\"ab\ncd\"]}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
          {"{\"x\":\"\xFF\t\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
          // A string that is read is told after the byte.
          {"{\"manifest_sha256\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
          {"{\"manifest_sha256\":\"\n\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      },
      &read_result<ChannelTarget>);
}

// After a comma a record reports the missing rest as a value, whereas a skipped object still
// reports an object. Whitespace after the comma is consumed first, so the position is the true end
// of the input.
TEST(JsonReaderAgreement, EndOfInputAfterACommaOfARecordEndsAValue) {
  run_cases(
      {
          {R"({"build_number":1,)", "EOF while parsing a value at line 1 column 18"},
          {"{\"build_number\":1, \n  ", "EOF while parsing a value at line 2 column 2"},
          // Unchanged: before the comma, and inside a skipped object.
          {R"({"build_number":1)", "EOF while parsing an object at line 1 column 17"},
          {R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
          {R"({"build_number":1,})", "trailing comma at line 1 column 19"},
      },
      &read_result<ChannelTarget>);
  // Records nested in a record, or held in a list as in the next check, follow the record rule and
  // not the one for skipped objects.
  EXPECT_EQ(read_result<ChannelHead>(R"({"launcher":{"build_number":1,)"), "EOF while parsing a value at line 1 column 30");
  EXPECT_EQ(read_result<AssetsIndex>(R"({"files":[{"path":"a",)"), "EOF while parsing a value at line 1 column 22");
}

TEST(JsonReaderAgreement, StringDescriptionsEscapeWhatDoesNotPrint) {
  // The description as Rust's debug form writes it; the position is after the
  // closing quote.
  const auto mistyped = [](std::string text) {
    // The text goes in unchanged, so it must already be valid JSON string content. Putting a
    // string where a number belongs is what makes the reader describe it.
    const std::string doc = R"({"build_number":")" + text + "\"}";
    return read_result<ChannelTarget>(doc);
  };
  const auto message = [](std::string described, std::size_t column) {
    return "invalid type: string " + described + ", expected i32 at line 1 column " + std::to_string(column);
  };
  const struct {
    std::string text;  // JSON string content, raw UTF-8 or escapes
    std::string described;
  } cases[] = {
      {"\xC2\xA0", R"("\u{a0}")"},                     // no-break space
      {"\\u00ad", R"("\u{ad}")"},                      // soft hyphen
      {"e\xCC\x81", R"("e\u{301}")"},                  // combining mark
      {"\\u200b\\u200d", R"("\u{200b}\u{200d}")"},     // zero-width characters
      {"\xEE\x80\x80", R"("\u{e000}")"},               // private use
      {"\\ufeff\\uffff", R"("\u{feff}\u{ffff}")"},
      {"\\u0378", R"("\u{378}")"},                     // unassigned
      {"\\u2028\\u3000x", R"("\u{2028}\u{3000}x")"},   // line separator, ideographic space
      {"\\u0085", R"("\u{85}")"},                      // C1 control
      {"\\udb40\\udc01\\udbff\\udfff", R"("\u{e0001}\u{10ffff}")"},
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\"\xE2\x9D\xA4\\u{fe0f}\""},  // variation selector
      // Printed as they are: letters, symbols, and a character assigned after Unicode 14.
      {"\xC3\xA9 \xC3\x9F \xE4\xB8\xAD \\ud83d\\ude00", "\"\xC3\xA9 \xC3\x9F \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xF0\x9C\xB0\x80", "\"\xF0\x9C\xB0\x80\""},  // U+1CC00
      {R"(a\u0001\u007f\"\\'\t\n\r\u0000)", R"("a\u{1}\u{7f}\"\\'\t\n\r\0")"},
  };
  for (const auto& c : cases) {
    // Counts document bytes, not decoded characters: 17 up to and including the opening quote,
    // then the text, then the closing quote. A raw two-byte no-break space gives 17 + 2 + 1 = 20,
    // and a six-byte escape gives 24.
    const std::size_t column = std::string(R"({"build_number":")").size() + c.text.size() + 1;
    EXPECT_EQ(mistyped(c.text), message(c.described, column)) << c.text;
  }
}

// Where the input ends inside a number, the wording depends on whether the number is read or
// skipped, but the column is the input length in both cases. When a byte does follow, the error
// sits on that byte, as with the letter in -a at column 7.
TEST(JsonReaderAgreement, SkippedNumberCutOffByTheEndIsInvalid) {
  run_cases(
      {
          {R"({"build_number":-12,"x":[1.)", "invalid number at line 1 column 27"},
          {R"({"x":-)", "invalid number at line 1 column 6"},
          {R"({"x":[0,1e)", "invalid number at line 1 column 10"},
          {R"({"x":{"y":2E-)", "invalid number at line 1 column 13"},
          // A number that is read is cut off at the end of a value.
          {R"({"build_number":-)", "EOF while parsing a value at line 1 column 17"},
          {R"({"build_number":1.)", "EOF while parsing a value at line 1 column 18"},
          {R"({"build_number":1e+)", "EOF while parsing a value at line 1 column 19"},
          // Unchanged when a byte follows.
          {R"({"x":-a})", "invalid number at line 1 column 7"},
          {R"({"x":1.})", "invalid number at line 1 column 8"},
          {R"({"x":01})", "invalid number at line 1 column 7"},
      },
      &read_result<ChannelTarget>);
}

// A skipped array wants another value after the comma and a skipped object wants another key, so
// the error names what was expected and lands on the closing bracket. Whitespace before the
// bracket counts, which moves [1, ] from column 9 to 10.
TEST(JsonReaderAgreement, CommaBeforeTheCloseOfASkippedContainer) {
  run_cases(
      {
          {R"({"a":[1,]})", "expected value at line 1 column 9"},
          {R"({"a":{"b":1,}})", "key must be a string at line 1 column 13"},
          {R"({"a":[1, ]})", "expected value at line 1 column 10"},
          {R"({"a":[[],]})", "expected value at line 1 column 10"},
          {R"({"a":{"b":[1,],"c":2}})", "expected value at line 1 column 14"},
          {R"({"a":{"b":{},}})", "key must be a string at line 1 column 14"},
          {R"({"a":[,1]})", "expected value at line 1 column 7"},
          {R"({"a":[}])", "expected value at line 1 column 7"},
          {R"({"a":{]})", "key must be a string at line 1 column 7"},
          // In what a record reads it is a trailing comma.
          {R"({"build_number":1,})", "trailing comma at line 1 column 19"},
      },
      &read_result<ChannelTarget>);
  // A list that the record reads follows the record rule too, and the error is told at the closing
  // bracket, byte 22.
  EXPECT_EQ(read_result<ChannelHead>(R"({"revoked_kids":["a",]})"), "trailing comma at line 1 column 22");
}

// What the record rules refuse beyond the reference reader stays refused inside
// skipped values (depth: RecursionLimitCountsTheOutermostObject; UTF-8 above).
TEST(JsonReaderAgreement, SkippedValuesKeepTheStricterRules) {
  // Skipping still checks surrogate pairing and number range. A lone low surrogate is told at its
  // last hex digit, column 12, while a high one with nothing to pair is told at the next byte, the
  // closing quote in column 13.
  run_cases(
      {
          {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
          {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
          {R"({"x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 18"},
          {R"({"x":"\ud800\n"})", "unexpected end of hex escape at line 1 column 14"},
          {R"({"x":"\ud83d\ude00","build_number":1,"manifest_sha256":"m"})", "OK"},
          // The string's own syntax is told first.
          {"{\"x\":\"\\udc00\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
          {R"({"x":"\udc00)", "EOF while parsing a string at line 1 column 12"},
          {R"({"x":"\ud800\q"})", "invalid escape at line 1 column 14"},
          {R"({"x":1e400})", "number out of range at line 1 column 10"},
          {R"({"x":[-1e400]})", "number out of range at line 1 column 12"},
      },
      &read_result<ChannelTarget>);
}

TEST(JsonReaderAgreement, EscapesAndExponentsAtTheirLimits) {
  run_cases(
      {
          // Fewer than four bytes after "\u" is the end of the input.
          {R"({"manifest_sha256":"\u12)", "EOF while parsing a string at line 1 column 24"},
          {R"({"manifest_sha256":"\u1G")", "EOF while parsing a string at line 1 column 25"},
          {R"({"manifest_sha256":"\u1G"})", "invalid escape at line 1 column 24"},
          {R"({"x":"\u1)", "EOF while parsing a string at line 1 column 9"},
          // An exponent beyond 32 bits is told at the digit that overflows...
          {R"({"build_number":1e21474836480})", "number out of range at line 1 column 28"},
          {R"({"build_number":1e2147483647})", "number out of range at line 1 column 28"},
          // ...unless the value is zero.
          {R"({"build_number":0e99999999999})", "invalid type: floating point `0.0`, expected i32 at line 1 column 29"},
          {R"({"build_number":-1.5e-99999999999})", "invalid type: floating point `-0.0`, expected i32 at line 1 column 33"},
          // Correct rounding at the ends of the double range.
          {R"({"build_number":2.4703282292062328e-324})",
           "invalid type: floating point `5e-324`, expected i32 at line 1 column 39"},
          {R"({"build_number":1.7976931348623158e308})",
           "invalid type: floating point `1.7976931348623157e308`, expected i32 at line 1 column 38"},
          {R"({"build_number":1.7976931348623159e308})", "number out of range at line 1 column 38"},
          {R"({"build_number":9007199254740993.0})",
           "invalid type: floating point `9007199254740992.0`, expected i32 at line 1 column 34"},
      },
      &read_result<ChannelTarget>);
}

}  // namespace
}  // namespace korvane_proto::dto
