// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/validate.hpp>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/deployment.hpp>

namespace korvane_proto::dto {
namespace {

struct BoolCase {
  // Stores its length, so a case can hold an embedded NUL when built with an explicit size.
  std::string text;
  bool expected;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

// noexcept is part of the function type since C++17, so a validator that loses it no longer
// compiles here. EXPECT lets the loop go on after a failure, and the message adds the byte count
// because long or unprintable inputs are hard to tell apart.
void check_all(bool (*check)(std::string_view) noexcept, const std::vector<BoolCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << '"' << c.text << "\" (" << c.text.size() << " bytes)";
}

// The last accepted length is 48 bytes. The NUL case passes 8 as the size because a plain literal
// would end at "red" and be accepted.
TEST(Validate, CapeId) {
  check_all(validate_cape_id, {
                                  {"red_cape_01", true},
                                  {"a", true},
                                  {repeat("a", 48), true},
                                  {repeat("a", 49), false},
                                  {"", false},
                                  {"Red_cape", false},  // upper case is refused, not folded
                                  {"red-cape", false},
                                  {"red cape", false},
                                  {"red.cape", false},
                                  {"cap\xc3\xa9", false},  // é: non-ASCII bytes fail the set
                                  {std::string("red\0cape", 8), false},
                              });
}

// Unlike cape ids, these accept a hyphen and go up to 64 bytes; upper case is still refused.
TEST(Validate, Cosmetic3dId) {
  check_all(validate_cosmetic_3d_id, {
                                         {"hat-v2_blue", true},
                                         {repeat("x", 64), true},
                                         {repeat("x", 65), false},
                                         {"", false},
                                         {"Hat", false},
                                         {"hat/v2", false},
                                         {"h\xc3\xa4t", false},
                                     });
}

// Two rules meet here: the byte set, which admits both cases, and the device-name rule. "Com7"
// passes the first and fails the second, while "COM0" and "LPT10" pass both because a port name
// needs exactly one digit from 1 to 9.
TEST(Validate, AssetsId) {
  check_all(validate_assets_id, {
                                    {"Assets-1_20", true},
                                    {repeat("A", 64), true},
                                    {repeat("A", 65), false},
                                    {"", false},
                                    {"CON", false},
                                    {"nul", false},
                                    {"Com7", false},
                                    {"lpt9", false},
                                    {"COM0", true},
                                    {"LPT10", true},
                                    {"CONS", true},
                                    {"a.b", false},  // the dot is not in the set
                                    {"assets id", false},
                                    {"\xd0\x90ssets", false},  // Cyrillic A
                                });
}

// Lengths 3 and 16 are the accepted ends, with 2 and 17 just outside. "Stéve" is six bytes, within
// the range, so it is the byte set that refuses it.
TEST(Validate, OfflineUsername) {
  check_all(validate_offline_username, {
                                           {"Steve_01", true},
                                           {"abc", true},
                                           {repeat("a", 16), true},
                                           {"ab", false},
                                           {repeat("a", 17), false},
                                           {"", false},
                                           {"St\xc3\xa9ve", false},  // Stéve
                                           {"Steve-01", false},
                                           {"Steve 01", false},
                                       });
}

// The stem before the first dot decides, whatever its case: "NuL." has the stem "NuL" and is
// reserved, while ".con" has an empty stem and is not. "CON " has a four-byte stem that matches
// neither a three-letter name nor a COM or LPT number.
TEST(Validate, WindowsReservedNames) {
  check_all(is_windows_reserved_name, {
                                          {"con.txt", true},
                                          {"Con.tar.gz", true},
                                          {"lpt9", true},
                                          {"PRN", true},
                                          {"aux", true},
                                          {"NuL.", true},
                                          {"com1", true},
                                          {"COM9.log", true},
                                          {"CON ", false},  // nothing is trimmed
                                          {".con", false},
                                          {"CONIN$", false},
                                          {"COM10", false},
                                          {"COM0", false},
                                          {"LPT0", false},
                                          {"", false},
                                          {".", false},
                                          {"CONSOLE", false},
                                          {"CO", false},
                                          {"C\xc3\x93N", false},  // a non-ASCII letter is not folded
                                      });
}

// "a..b/c" and "sounds/.hidden" pass because dots at the start or in the middle of a segment are
// allowed; a dot at its end is not. Device names are refused in directory segments as well as in
// the file name.
TEST(Validate, AssetPath) {
  // Some literals are split after a hex escape because the next letter, such as "e" or "b", would
  // otherwise be read as another hex digit.
  check_all(validate_asset_path, {
                                     {"textures/block/stone.png", true},
                                     {"a", true},
                                     {"donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.ogg", true},  // données/été.ogg
                                     {"\xe9\x9f\xb3/\xf0\x9f\x8e\xb5.ogg", true},
                                     {"sounds/.hidden", true},
                                     {"a..b/c", true},
                                     {"con_/x", true},
                                     {"/textures/a.png", false},
                                     {"textures/a.png/", false},
                                     {"/", false},
                                     {"textures//a.png", false},
                                     {"textures/./a.png", false},
                                     {"textures/../a.png", false},
                                     {"..", false},
                                     {"textures./a.png", false},
                                     {"textures /a.png", false},
                                     {"a.png.", false},
                                     {"c:/a.png", false},
                                     {"textures\\a.png", false},
                                     {"aux/file", false},
                                     {"a/con", false},
                                     {"a/Aux.json", false},
                                     {"a/lpt1.dat", false},
                                     {"a\"b", false},
                                     {"a*b", false},
                                     {"a<b", false},
                                     {"a>b", false},
                                     {"a?b", false},
                                     {"a|b", false},
                                     {"a\tb", false},
                                     {"a\x7f" "b", false},
                                     {std::string("a\0b", 3), false},
                                     {"", false},
                                     {"a\xff" "b", false},  // not UTF-8
                                     {"a\xc3", false},      // cut inside a character
                                 });
  // Lengths count bytes: 180 is the limit, reached here with two-byte characters too.
  EXPECT_TRUE(validate_asset_path(repeat("a", 180)));
  EXPECT_FALSE(validate_asset_path(repeat("a", 181)));
  EXPECT_TRUE(validate_asset_path(repeat("\xc3\xa9", 90)));
  EXPECT_FALSE(validate_asset_path(repeat("\xc3\xa9", 90) + "a"));
  // Seventeen ten-byte units plus nine bytes make 179, so a path of eighteen segments near the
  // limit is walked to its end.
  EXPECT_TRUE(validate_asset_path(repeat("abcdefghi/", 17) + "abcdefghi"));
}

TEST(Validate, NormalizeServerHost) {
  const std::string host128 = repeat("a", 124) + ".net";
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Play.Example.NET  ", "play.example.net"},
      {"play.example.net.:25565", "play.example.net"},
      {"Host:8080", "host:8080"},
      {"host:0080", "host:0080"},
      {"host:99999999", "host:99999999"},  // the port's value is not checked
      {"host...", "host"},
      {"host.:25566", "host:25566"},
      {"\xc2\xa0\xe3\x80\x80host\xe2\x80\xa8\t\r\n", "host"},  // Unicode white space trimmed
      {"Caf\xc3\x89.example", "caf\xc3\x89.example"},         // only ASCII letters are lowered
      {"host:", std::nullopt},
      {"host:80a", std::nullopt},
      {"host:+80", std::nullopt},
      {":25565", std::nullopt},
      {".:80", std::nullopt},
      {"...", std::nullopt},
      {"play example.net", std::nullopt},
      {"play\xc2\xa0" "example.net", std::nullopt},  // no-break space inside
      {"play\xc2\x85x", std::nullopt},               // NEL inside
      {"play\xc2\x9fx", std::nullopt},               // C1 control
      {"play\x7fx", std::nullopt},
      {std::string("pl\0ay", 5), std::nullopt},
      {"play\xffx", std::nullopt},  // not UTF-8
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"[::1]", "[::1]"},
      {"[::1]:25565", "[::1]"},
      {"[::1]:19132", "[::1]:19132"},
      {"[FE80::1]:0080", "[fe80::1]:0080"},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1]:1a", std::nullopt},
      {"[::1]]", std::nullopt},
      {"[]", "[]"},
      {"[a]b]", std::nullopt},
      {"fe80::1", "fe80::1"},  // split at the last colon
      {"fe80::25565", "fe80:"},
      {host128, host128},
      {host128 + ":25565", host128},
      {"a" + host128, std::nullopt},              // 129 bytes
      {host128 + ":1", std::nullopt},             // 130 bytes with its port
      {std::string("[") + repeat("a", 126) + "]", std::string("[") + repeat("a", 126) + "]"},
      {std::string("[") + repeat("a", 127) + "]", std::nullopt},
      {repeat("a", 160), std::nullopt},           // accepted length, result too long
      {std::string("  ") + repeat("a", 128) + ":25565  ", repeat("a", 128)},
      {std::string("  ") + repeat("a", 129) + ":25565  ", std::nullopt},
      {repeat("a", 125) + "." + repeat(".", 34), repeat("a", 125)},  // 160 bytes, dots stripped
      {repeat("a", 125) + "." + repeat(".", 35), std::nullopt},      // 161 bytes
  };
  for (const auto& c : cases) {
    const auto got = normalize_server_host(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.out)
        << '"' << c.in << "\" (" << c.in.size() << " bytes)";
  }
}

TEST(Validate, NormalizeServerHostSaysWhyItRefuses) {
  const struct {
    std::string in;
    std::string_view why;
  } cases[] = {
      {"play\xffx", "is not valid UTF-8"},
      {" \t ", "is empty"},
      {repeat("a", 161), "is longer than 160 bytes"},
      {"play example.net", "holds a space or a control character"},
      {"play\xc2\x85x", "holds a space or a control character"},
      {"[::1", "has no closing bracket"},
      {"[::1]x", "has a malformed port after its brackets"},
      {"[::1]:", "has a malformed port after its brackets"},
      {"...", "has an empty host"},
      {":25565", "has an empty host"},
      {"host:", "has a malformed port"},
      {"host:80a", "has a malformed port"},
      {repeat("a", 129), "is longer than 128 bytes once normalized"},
  };
  for (const auto& c : cases) {
    const auto got = normalize_server_host(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().kind(), ProtoError::Kind::InvalidFormat) << c.in;
    EXPECT_EQ(got.error().display(), "invalid format: server address " + std::string(c.why)) << c.in;
  }
}

TEST(Validate, SessionServerUrl) {
  const std::string official = default_session_server_url();
  EXPECT_EQ(official, deployment::kSessionServerUrl);
  // The substr(8) below relies on this prefix being 8 bytes long; ASSERT ends the test here rather
  // than cut a different address.
  ASSERT_TRUE(official.starts_with("https://"));
  const std::string host = official.substr(8);
  ASSERT_FALSE(host.empty());
  // is_allowed_session_server_url folds the input but not the constant, so a capital here would
  // make it refuse even the official URL.
  for (char c : host) EXPECT_FALSE(c >= 'A' && c <= 'Z') << official;
  // Rules out a port, a path and a trailing slash after the scheme; a constant ending in a slash
  // could not match, because slashes are stripped from the input.
  EXPECT_EQ(host.find_first_of(":/"), std::string::npos) << official;

  // Folds the scheme as well as the host, so this case also covers "HTTPS".
  std::string upper = official;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Accepted forms differ from the official URL in case, outer white space or trailing slashes. "/
  // " passes because the space is trimmed first, then the slash; " /" leaves a space behind once
  // the slash is gone. A dot after the host makes the input one byte longer and fails on length.
  check_all(is_allowed_session_server_url, {
                                               {official, true},
                                               {upper, true},
                                               {official + "///", true},
                                               {"  " + official + "  ", true},
                                               {"\xe2\x80\x83" + official + "/\n", true},
                                               {"http://" + host, false},
                                               {official + ":443", false},
                                               {official + "/session", false},
                                               {official + "/ ", true},
                                               {official + " /", false},
                                               {"https://other.example", false},
                                               {"https://" + host + ".", false},
                                               {"https://x" + host, false},
                                               {"", false},
                                               {"/", false},
                                           });
}

}  // namespace
}  // namespace korvane_proto::dto
