// SPDX-License-Identifier: Apache-2.0
#include "state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace korvane::installer {
namespace {

using nlohmann::json;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;
namespace fs = std::filesystem;

// The merge compares digests as plain text and does not check their form, so two different strings
// are enough. kFresh42 and one merge test spell out kSha again and must change with it.
constexpr std::string_view kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kOtherSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
// variant bits. Upper-case digits do not match.
bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Replaces the install_id value in file text by "UUID" and checks its form.
std::string mask_install_id(std::string text) {
  // The space after the colon is what the indented writer emits, so this finds nothing in compact
  // JSON.
  const std::string marker = "\"install_id\": \"";
  const auto start = text.find(marker);
  EXPECT_NE(start, std::string::npos) << text;
  // The expectation above does not stop the function, and ASSERT macros need a void return type,
  // so the npos case returns here.
  if (start == std::string::npos) return text;
  const auto from = start + marker.size();
  const auto to = text.find('"', from);
  EXPECT_TRUE(is_uuid_v4(text.substr(from, to - from))) << text.substr(from, to - from);
  return text.replace(from, to - from, "UUID");
}

// Must build the same path that the merge probes. The content does not matter, because the merge
// only asks whether a regular file is there.
void put_versioned_launcher(const TempDir& dir, const std::string& build) {
  write_file(dir / "launcher" / build / "korvane-launcher.exe", "MZ");
}

std::string to_text(const json& doc) {
  auto text = serialize_state(doc);
  // The streamed error() is evaluated only when the expectation fails, which is the only time an
  // error exists.
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// The value at `pointer`, or a discarded value (equal to nothing) when absent.
json at(const std::optional<json>& doc, const std::string& pointer) {
  const json::json_pointer p(pointer);
  // The lookup is tested first because at() throws for an absent path. An empty optional takes the
  // same route, so a test fails with a mismatch instead of an exception.
  if (!doc || !doc->contains(p)) return json(json::value_t::discarded);
  return doc->at(p);
}

// Takes a copy, so the caller can still check the id in its own document.
json without_install_id(json doc) {
  doc.erase("install_id");
  return doc;
}

// The exact file text of a fresh install of build 42: keys sorted, no final newline, and no
// pending_channel, which only a merge adds.
constexpr std::string_view kFresh42 = R"({
  "client": {},
  "high_water_builds": {
    "client": {
      "nightly": 0,
      "release": 0
    },
    "launcher": {
      "nightly": 0,
      "release": 42
    }
  },
  "install_id": "UUID",
  "last_known_min_builds": {
    "client": {
      "nightly": 0,
      "release": 0
    },
    "launcher": {
      "nightly": 0,
      "release": 0
    }
  },
  "launcher": {
    "active_build": 42,
    "active_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "failed_builds": [],
    "pending_attempts": 0,
    "pending_build": null,
    "pending_sha256": null,
    "previous_good_build": 42
  },
  "revoked_kids": [],
  "schema_version": 1
})";

TEST(StateStep, FirstInstallWritesFreshDocumentAndDeletesBootstrapCache) {
  TempDir dir;
  write_file(dir / "bootstrap_cache.json", "{}");
  // With no state.json the step builds a fresh document, writes it, and only then deletes the
  // cache file.
  ASSERT_TRUE(run_state_step(dir.path(), 42, kSha).has_value());
  EXPECT_EQ(mask_install_id(read_file(dir / "state.json")), kFresh42);
  EXPECT_FALSE(fs::exists(dir / "bootstrap_cache.json"));
}

TEST(StateStep, NoBootstrapCacheIsFine) {
  TempDir dir;
  // The result of the removal is discarded, so a cache file that does not exist is no failure.
  EXPECT_TRUE(run_state_step(dir.path(), 42, kSha).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir / "state.json"));
}

TEST(StateMerge, EmptyObjectGainsOnlyManagedMembers) {
  TempDir dir;
  // Whitespace on both sides is accepted. The result has no schema_version, revoked_kids or
  // client, because a merge adds just the members it manages, and high_water_builds gains nothing
  // but launcher.release.
  const auto doc = merge_state_on_install(dir.path(), " \n{}\r\n\t", 42, kSha);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(mask_install_id(to_text(*doc)), R"({
  "high_water_builds": {
    "launcher": {
      "release": 42
    }
  },
  "install_id": "UUID",
  "launcher": {
    "active_build": 42,
    "active_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "failed_builds": [],
    "pending_attempts": 0,
    "pending_build": null,
    "pending_channel": null,
    "pending_sha256": null,
    "previous_good_build": 42
  }
})");
}

TEST(StateMerge, TextThatIsNotAnObjectGivesFreshDocument) {
  // The object is level 1 and the 128 arrays bring the total to 129. The parser callback counts
  // from 0, so the innermost array starts at depth 128, which reaches kMaxStateDepth and is
  // refused.
  const std::string deep_129 = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"install_id\":\"keep\"}";
  const std::vector<std::string> cases = {
      "[]",
      "42",
      "",
      "   ",
      "{\"install_id\":\"keep\"",
      "{\"install_id\":\"keep\"} x",
      "{\"install_id\":\"keep\"}{}",
      std::string("{\"install_id\":\"keep\"}") + '\0',
      std::string("{\"install_id\":\"keep\"}") + '\0' + "junk",
      "\xEF\xBB\xBF{\"install_id\":\"keep\"}",   // a byte-order mark is not whitespace
      "{\"install_id\":\"keep\xFF\"}",            // invalid UTF-8 is not JSON text
      "{\"install_id\":\"keep\",\"n\":1e400}",    // out of range for a double
      "{'install_id':'keep'}",
      "[{\"install_id\":\"keep\",\"launcher\":{\"active_build\":50}}]",
      deep_129,
  };
  const json fresh = without_install_id(build_initial_state(42, kSha));
  for (const auto& text : cases) {
    TempDir dir;
    // Build 50 is on disk for the case that wraps a launcher record in an array. If that record
    // were read, build 42 would be older and the merge would return no document.
    put_versioned_launcher(dir, "50");
    const auto doc = merge_state_on_install(dir.path(), text, 42, kSha);
    ASSERT_TRUE(doc.has_value()) << text;
    // Ids are random, so they are left out of this comparison and checked separately below.
    EXPECT_EQ(without_install_id(*doc), fresh) << text;
    const json id = at(doc, "/install_id");
    // "keep" is not a UUID, so this fails if the id of a rejected text leaks into the fresh
    // document.
    EXPECT_TRUE(id.is_string() && is_uuid_v4(id.get<std::string>())) << text << " -> " << id;
  }
}

TEST(StateMerge, NestingUpToTheLimitIsKept) {
  TempDir dir;
  // The top-level object is the first of the 128 levels.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  // One object and 127 arrays make exactly 128 levels. The innermost array starts at depth 127,
  // just under the limit.
  const auto doc = merge_state_on_install(dir.path(), "{\"x\":" + nested + ",\"install_id\":\"keep\"}", 42, kSha);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(at(doc, "/install_id"), "keep");
  EXPECT_EQ(at(doc, "/x"), json::parse(nested));
  // Reader and writer share the limit, so nesting that the merge accepts does not make the later
  // write fail.
  EXPECT_TRUE(serialize_state(*doc).has_value());
}

TEST(StateMerge, FreshDocumentsDrawNewIds) {
  EXPECT_NE(build_initial_state(1, kSha)["install_id"], build_initial_state(1, kSha)["install_id"]);
}

// One row of the table below. The launcher member is raw text because forms such as 42.0 and 42e0
// would lose their spelling in a json value.
struct ActiveCase {
  const char* name;
  std::string launcher;                    // the "launcher" member as JSON text
  std::vector<std::string> present;        // versioned launcher folders that exist
  std::uint64_t build;
  std::string_view sha;
  bool keep;                               // merge returns no document
  std::uint64_t high_water = 0;            // expected launcher.release when rewritten
};

TEST(StateMerge, ActiveBuildDecidesWhetherToRewrite) {
  // A file is kept only if the active build is a non-zero integer, its executable exists, and the
  // new build is older or has the same number and digest. In the rows with an unusable active
  // build the folder exists and the offered build is 41: if "42" or 42.0 counted as 42, then 41
  // would be older and the file would be kept. The zero row likewise offers an equal build and
  // digest, so only the rule that zero means no active build makes it rewrite.
  const std::vector<ActiveCase> cases = {
      {"older build over present active", R"({"active_build":50,"active_sha256":"x"})", {"50"}, 42, kSha, true},
      {"same build same digest", R"({"active_build":50,"active_sha256":")" + std::string(kSha) + "\"}", {"50"}, 50,
       kSha, true},
      {"same build other digest", R"({"active_build":50,"active_sha256":")" + std::string(kOtherSha) + "\"}", {"50"},
       50, kSha, false, 50},
      {"digest compared case-sensitively", R"({"active_build":42,"active_sha256":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"})",
       {"42"}, 42, kSha, false, 42},
      {"same build without digest", R"({"active_build":42})", {"42"}, 42, kSha, false, 42},
      {"newer build", R"({"active_build":50,"active_sha256":"x"})", {"50"}, 51, kSha, false, 51},
      {"active executable gone", R"({"active_build":50,"active_sha256":"x"})", {"42"}, 42, kSha, false, 42},
      {"largest 64-bit build is an integer", R"({"active_build":18446744073709551615})", {"18446744073709551615"}, 42,
       kSha, true},
      {"fractional form is no active build", R"({"active_build":42.0})", {"42"}, 41, kSha, false, 41},
      {"exponent form is no active build", R"({"active_build":42e0})", {"42"}, 41, kSha, false, 41},
      {"string is no active build", R"({"active_build":"42"})", {"42"}, 41, kSha, false, 41},
      {"negative is no active build", R"({"active_build":-1})", {"42"}, 41, kSha, false, 41},
      {"beyond 64 bits is no active build", R"({"active_build":18446744073709551616})", {"18446744073709551616"}, 41,
       kSha, false, 41},
      {"zero is no active build", R"({"active_build":0,"active_sha256":"x"})", {"0"}, 0, "x", false, 0},
      {"launcher not an object", "50", {"50"}, 42, kSha, false, 42},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& b : c.present) put_versioned_launcher(dir, b);
    const auto doc = merge_state_on_install(dir.path(), R"({"install_id":"id","launcher":)" + c.launcher + "}",
                                            c.build, c.sha);
    ASSERT_EQ(!doc.has_value(), c.keep) << c.name;
    // A kept file yields no document to look into, so high_water has no meaning in those rows.
    if (c.keep) continue;
    EXPECT_EQ(at(doc, "/launcher/active_build"), c.build) << c.name;
    EXPECT_EQ(at(doc, "/launcher/active_sha256"), std::string(c.sha)) << c.name;
    // The input has no high_water_builds, so the mark equals the offered build. Comparing the
    // whole member also shows that no nightly or client entry is invented.
    EXPECT_EQ(at(doc, "/high_water_builds"), json({{"launcher", {{"release", c.high_water}}}})) << c.name;
  }
}

TEST(StateMerge, ActiveBuildPathMustBeARegularFile) {
  TempDir dir;
  // A directory stands where the executable should be. Build 50 then counts as gone, and the older
  // build 42 replaces it.
  fs::create_directories(dir / "launcher" / "50" / "korvane-launcher.exe");
  EXPECT_TRUE(merge_state_on_install(dir.path(), R"({"launcher":{"active_build":50}})", 42, kSha).has_value());

  TempDir linked;
  write_file(linked / "real.exe", "MZ");
  fs::create_directories(linked / "launcher" / "50");
  std::error_code ec;
  // Creating a symbolic link can need a privilege on Windows, so a failure skips the rest. The
  // directory half has already run by then.
  fs::create_symlink(linked / "real.exe", linked / "launcher" / "50" / "korvane-launcher.exe", ec);
  if (ec) GTEST_SKIP() << "symbolic links unavailable: " << ec.message();
  // The file type query follows the link to a regular file, so build 50 counts as present and the
  // older build 42 changes nothing.
  EXPECT_FALSE(merge_state_on_install(linked.path(), R"({"launcher":{"active_build":50}})", 42, kSha).has_value());
}

TEST(StateMerge, MissingActiveExecutableKeepsHigherHighWater) {
  TempDir dir;
  // No executable exists for build 50, so 42 becomes active although it is older. The mark is
  // max(42, 50) = 50 and does not fall with it.
  const auto doc = merge_state_on_install(
      dir.path(), R"({"launcher":{"active_build":50},"high_water_builds":{"launcher":{"release":50}}})", 42, kSha);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(at(doc, "/launcher/active_build"), 42);
  EXPECT_EQ(at(doc, "/launcher/previous_good_build"), 42);
  EXPECT_EQ(at(doc, "/high_water_builds/launcher/release"), 50);
}

TEST(StateStep, KeptStateIsByteIdenticalAndBootstrapCacheStillDeleted) {
  TempDir dir;
  // The odd spacing, 1.50 and the trailing newline would all change if the text were parsed and
  // written again, so equal bytes prove that the file was not rewritten.
  const std::string original = "{ \"launcher\" : {\"active_build\": 50, \"z\":1.50},\n\"a\":[ ] }  \n";
  write_file(dir / "state.json", original);
  write_file(dir / "bootstrap_cache.json", "cache");
  put_versioned_launcher(dir, "50");
  ASSERT_TRUE(run_state_step(dir.path(), 42, kSha).has_value());
  EXPECT_EQ(read_file(dir / "state.json"), original);
  // The deletion comes after both outcomes of the merge, so a kept state file does not spare the
  // cache.
  EXPECT_FALSE(fs::exists(dir / "bootstrap_cache.json"));
}

TEST(StateStep, ReinstallWithOtherDigestRewritesLauncher) {
  TempDir dir;
  // Same build and executable present, but another digest, so the record is rewritten. The pending
  // build 43, its 2 attempts, the failed build 40 and the unknown member "extra" are there to be
  // dropped.
  write_file(dir / "state.json", R"({"install_id":"id","launcher":{"active_build":42,"active_sha256":")" +
                                     std::string(kOtherSha) +
                                     R"(","pending_build":43,"pending_attempts":2,"failed_builds":[40],"extra":1}})");
  put_versioned_launcher(dir, "42");
  ASSERT_TRUE(run_state_step(dir.path(), 42, kSha).has_value());
  // Parsing without exceptions turns a broken file into a discarded value, and the lookups below
  // then fail as ordinary mismatches.
  const std::optional<json> doc = json::parse(read_file(dir / "state.json"), nullptr, false);
  // The launcher record is replaced whole, not merged member by member, so comparing the complete
  // object also catches leftovers.
  EXPECT_EQ(at(doc, "/launcher"), json({{"active_build", 42},
                                   {"active_sha256", std::string(kSha)},
                                   {"previous_good_build", 42},
                                   {"pending_build", nullptr},
                                   {"pending_channel", nullptr},
                                   {"pending_sha256", nullptr},
                                   {"pending_attempts", 0},
                                   {"failed_builds", json::array()}}));
  EXPECT_EQ(at(doc, "/install_id"), "id");
}

TEST(StateMerge, InstallIdKeptOnlyWhenNonEmptyString) {
  // Any non-empty string is kept, even a single space or text that is no UUID. An empty string,
  // another type or no member at all draws a new id.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("install_id":"",)", false},   {R"("install_id":7,)", false},       {R"("install_id":null,)", false},
      {R"("install_id":["a"],)", false}, {"", false},                        {R"("install_id":"x",)", true},
      {R"("install_id":" ",)", true},    {R"("install_id":"not-a-uuid",)", true},
  };
  for (const auto& [member, kept] : cases) {
    TempDir dir;
    // Each fragment brings its own trailing comma, so the empty one still gives a valid object.
    const std::string text = "{" + member + R"("schema_version":1})";
    const auto doc = merge_state_on_install(dir.path(), text, 42, kSha);
    ASSERT_TRUE(doc.has_value()) << text;
    const json id = at(doc, "/install_id");
    if (kept) {
      EXPECT_EQ(id, json::parse(text)["install_id"]) << text;
    } else {
      ASSERT_TRUE(id.is_string()) << text;
      EXPECT_TRUE(is_uuid_v4(id.get<std::string>())) << text;
    }
  }
}

TEST(StateMerge, HighWaterBuildsRaisesOnlyLauncherRelease) {
  // Each fragment starts with a comma and follows install_id. The stored release counts only as a
  // non-negative 64-bit integer: 100 wins over 42 and 41 loses, while 7.5, "100", -100 and
  // 18446744073709551616 are ignored and give 42. A container of the wrong type is replaced by an
  // object, and siblings such as nightly, beta and client stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":5)", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":null)", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":{})", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":{"launcher":[],"client":{"release":3},"extra":"x"})",
       R"({"launcher":{"release":42},"client":{"release":3},"extra":"x"})"},
      {R"(,"high_water_builds":{"launcher":{"release":7.5,"nightly":9,"beta":[1]}})",
       R"({"launcher":{"release":42,"nightly":9,"beta":[1]}})"},
      {R"(,"high_water_builds":{"launcher":{"release":41}})", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":{"launcher":{"release":100}})", R"({"launcher":{"release":100}})"},
      {R"(,"high_water_builds":{"launcher":{"release":"100"}})", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":{"launcher":{"release":-100}})", R"({"launcher":{"release":42}})"},
      {R"(,"high_water_builds":{"launcher":{"release":18446744073709551616}})", R"({"launcher":{"release":42}})"},
  };
  for (const auto& [member, expected] : cases) {
    TempDir dir;
    const std::string text = R"({"install_id":"id")" + member + "}";
    const auto doc = merge_state_on_install(dir.path(), text, 42, kSha);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(at(doc, "/high_water_builds"), json::parse(expected)) << text;
    // JSON equality treats 42 and 42.0 as equal, so the comparison above would miss a mark stored
    // as floating point.
    EXPECT_TRUE(at(doc, "/high_water_builds/launcher/release").is_number_unsigned()) << text;
  }
}

TEST(StateMerge, UnmanagedMembersSurvive) {
  TempDir dir;
  const std::string others = R"({
    "schema_version": 9, "revoked_kids": ["k1", {"kid": 2}],
    "last_known_min_builds": {"launcher": {"release": 3}, "odd": true},
    "client": {"active_build": 7, "x": [1, 2.5, "s", null, false]},
    "zzz": {"nested": {"deep": [[], {}]}}, "n": -3, "f": 0.1})";
  // The closing brace of `others` is cut off so that the managed members can be appended to the
  // same object.
  const std::string text = others.substr(0, others.size() - 1) +
                           R"(, "install_id": "id", "launcher": {"active_build": 50}, "high_water_builds": {"client": {"nightly": 4}}})";
  const auto doc = merge_state_on_install(dir.path(), text, 42, kSha);
  ASSERT_TRUE(doc.has_value());
  // The expected document starts from the unmanaged members alone. A schema_version of 9 has to
  // stay 9 and is not reset to the 1 of a fresh document.
  json expected = json::parse(others);
  expected["install_id"] = "id";
  // Copied from the result, so the comparison says nothing about this member; the size check at
  // the end counts its members instead.
  expected["launcher"] = at(doc, "/launcher");
  expected["high_water_builds"] = json::parse(R"({"client": {"nightly": 4}, "launcher": {"release": 42}})");
  EXPECT_EQ(*doc, expected);
  EXPECT_EQ(at(doc, "/launcher").size(), 8u);
}

TEST(StateMerge, LaterDuplicateKeyWins) {
  TempDir dir;
  put_versioned_launcher(dir, "50");
  // Were the first "launcher" read, build 45 would be older than the present
  // active build 50 and the file would be kept.
  const auto doc = merge_state_on_install(
      dir.path(),
      R"({"install_id":"first","launcher":{"active_build":50},"install_id":"second","launcher":{"active_build":44}})",
      45, kSha);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(at(doc, "/install_id"), "second");
  // The later record names 44 as active, so 45 is newer and takes its place.
  EXPECT_EQ(at(doc, "/launcher/active_build"), 45);
}

TEST(StateSerialize, KeysInByteOrderAtEveryLevelAndCanonicalNumbers) {
  TempDir dir;
  // The keys arrive unsorted on purpose. Byte order puts Z (0x5A) before _ (0x5F), then the
  // lower-case names, and the non-ASCII key last because its first byte is 0xC3. The release of 50
  // stays above build 42.
  auto doc = merge_state_on_install(
      dir.path(),
      "{\"\xC3\xA9\":{\"b\":[],\"B\":{},\"a\":[{\"y\":1,\"x\":2}]},\"Z\":18446744073709551615,\"_\":1.50,"
      "\"install_id\":\"id\",\"high_water_builds\":{\"launcher\":{\"release\":50}}}",
      42, kSha);
  ASSERT_TRUE(doc.has_value());
  doc->erase("launcher");  // its form is covered above
  // 1.50 comes out as 1.5, the largest 64-bit integer keeps all its digits, and empty containers
  // stay on one line.
  EXPECT_EQ(to_text(*doc),
            "{\n"
            "  \"Z\": 18446744073709551615,\n"
            "  \"_\": 1.5,\n"
            "  \"high_water_builds\": {\n"
            "    \"launcher\": {\n"
            "      \"release\": 50\n"
            "    }\n"
            "  },\n"
            "  \"install_id\": \"id\",\n"
            "  \"\xC3\xA9\": {\n"
            "    \"B\": {},\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"x\": 2,\n"
            "        \"y\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"b\": []\n"
            "  }\n"
            "}");
}

TEST(StateSerialize, InvalidUtf8FailsWithWriterError) {
  // These documents are built in memory because the parser already refuses such bytes in a file.
  // The index counts bytes from 0 within the string concerned, so "ok\xFF" reports 2, and a
  // sequence cut off by the end of the string reports its last byte.
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"s", "ok\xFF"}}, "invalid UTF-8 byte at index 2: 0xFF"},
      {json{{"ok\xC3", 1}}, "incomplete UTF-8 string; last byte: 0xC3"},
      {json{{"a", {{"b", json::array({"\xC0\x80"})}}}}, "invalid UTF-8 byte at index 0: 0xC0"},  // overlong
      {json{{"s", "\xED\xA0\x80"}}, "invalid UTF-8 byte at index 1: 0xA0"},                      // surrogate
      {json{{"s", "\xF4\x90\x80\x80"}}, "invalid UTF-8 byte at index 1: 0x90"},                  // above U+10FFFF
      {json{{"s", "\xE2\x82"}}, "incomplete UTF-8 string; last byte: 0x82"},
  };
  for (const auto& [doc, error] : cases) {
    const auto text = serialize_state(doc);
    ASSERT_FALSE(text.has_value()) << error;
    // An exact comparison, so it also fails if the library's bracketed exception tag stays in the
    // message.
    EXPECT_EQ(text.error(), "Failed to serialize state.json: " + error);
  }
  // Valid three-byte and four-byte sequences and the control character 0x7F pass, in keys as well
  // as in values.
  EXPECT_TRUE(serialize_state(json{{"\xE2\x82\xAC", "\xF0\x9F\x98\x80\x7F"}}).has_value());

  json deep = json::array();
  // Starts with one array and wraps it 128 times, for i from 1 to 128, which gives 129 levels, one
  // more than allowed.
  for (int i = 1; i < kMaxStateDepth + 1; ++i) deep = json::array({deep});
  const auto too_deep = serialize_state(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "Failed to serialize state.json: nesting deeper than 128 levels");
}

TEST(StateStep, SerializeFailureLeavesFilesInPlace) {
  TempDir dir;
  write_file(dir / "bootstrap_cache.json", "cache");
  // The digest goes into the fresh document unchecked, so its bad byte at index 3 first shows up
  // in the serializer. That runs before the write and the deletion, so neither happens.
  const auto result = run_state_step(dir.path(), 42, "bad\xFF");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to serialize state.json: invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_TRUE(fs::exists(dir / "bootstrap_cache.json"));
}

TEST(StateStep, WriteFailureIsReportedAndBootstrapCacheStays) {
  TempDir dir;
  // A directory that is not empty stands in the place of the file. It exists but cannot be read as
  // a file, so the step builds a fresh document and then fails to write it over the directory.
  fs::create_directories(dir / "state.json" / "inner");
  write_file(dir / "bootstrap_cache.json", "cache");
  const auto result = run_state_step(dir.path(), 42, kSha);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to write state.json: ")) << result.error();
  // The message must carry a cause after the prefix.
  EXPECT_GT(result.error().size(), std::string_view("Failed to write state.json: ").size());
  EXPECT_TRUE(fs::is_directory(dir / "state.json" / "inner"));
  EXPECT_EQ(read_file(dir / "bootstrap_cache.json"), "cache");

  TempDir parent;
  write_file(parent / "file", "x");
  // Here the install directory is itself a file, so no state.json can be created beneath it.
  const auto under_file = run_state_step(parent / "file", 42, kSha);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(under_file.error().starts_with("Failed to write state.json: ")) << under_file.error();
  // The failed write must leave the file that blocks it as it was.
  EXPECT_EQ(read_file(parent / "file"), "x");
}

}  // namespace
}  // namespace korvane::installer
