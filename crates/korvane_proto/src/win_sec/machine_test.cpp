// SPDX-License-Identifier: Apache-2.0
// Machine identity on both backends: the version text and the fingerprint.
#include <gtest/gtest.h>

#include <string>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/win_sec/machine.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

// Hashes text that is already normalised and neither trims nor lower-cases it, so a mistake in the
// production normalising shows as a different digest.
std::string fp_of(std::string_view normalised) {
  std::string input(deployment::kMachineFpPrefix);
  input += normalised;
  return crypto::sha256_hex(korvane::testing::bytes(input));
}

TEST(LibOsVersion, ComposesProductDisplayVersionAndBuild) {
  struct Case {
    const char* product;
    const char* display;
    const char* build;
    const char* expected;
  };
  // The limits are pinned from both sides: 21999 keeps the name and 22000 changes it; 4294967295
  // still counts as a number and 4294967296 does not. The twenty-digit build would overflow even
  // 64 bits if the parser did not stop early.
  const Case cases[] = {
      {"Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 (Build 22631)"},
      {"Windows 10 Pro", "23H2", "19045", "Windows 10 Pro 23H2 (Build 19045)"},
      {"Windows 10 Pro", "", "21999", "Windows 10 Pro (Build 21999)"},
      {"Windows 10 Pro", "", "22000", "Windows 11 Pro (Build 22000)"},
      {"Windows 10 Pro", "", "+22000", "Windows 11 Pro (Build +22000)"},
      {"Windows 10 Enterprise LTSC", "", "17763", "Windows 10 Enterprise LTSC (Build 17763)"},
      {"Windows 10 Pro", "22H2", "", "Windows 10 Pro"},
      {"Windows 10 Pro", "", "", "Windows 10 Pro"},
      {"   ", "", "22000", "Windows (Build 22000)"},
      {"", "", "", "Windows"},
      {"  Windows 10 Home \n", " 21H2\t", " 22000 ", "Windows 11 Home 21H2 (Build 22000)"},
      {"Windows 10 / Windows 10 N", "", "22621", "Windows 11 / Windows 11 N (Build 22621)"},
      // Builds that are not an unsigned 32-bit decimal never make it Windows 11.
      {"Windows 10 Pro", "", "22631a", "Windows 10 Pro (Build 22631a)"},
      {"Windows 10 Pro", "", "-22631", "Windows 10 Pro (Build -22631)"},
      {"Windows 10 Pro", "", "4294967296", "Windows 10 Pro (Build 4294967296)"},
      {"Windows 10 Pro", "", "99999999999999999999", "Windows 10 Pro (Build 99999999999999999999)"},
      {"Windows 10 Pro", "", "+", "Windows 10 Pro (Build +)"},
      {"Windows 10 Pro", "", "2 2000", "Windows 10 Pro (Build 2 2000)"},
      {"Windows 10 Pro", "", "4294967295", "Windows 11 Pro (Build 4294967295)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " | " + c.display + " | " + c.build);
    EXPECT_EQ(format_windows_os_version(c.product, c.display, c.build), c.expected);
  }
}

TEST(LibMachineFp, NormalisesCaseAndSurroundingWhiteSpaceOnly) {
  const std::string guid = fp_of("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  // The last spelling surrounds the text with a no-break space, an ideographic space and an em
  // space in UTF-8. Its literal is split because a hex escape takes in every hex digit that
  // follows and would swallow the start of the identifier.
  for (const char* raw : {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                          "  3F2504E0-4f89-11D3-9a0c-0305E82C3301\r\n", "\t3f2504e0-4f89-11d3-9a0c-0305e82c3301\n",
                          "\xc2\xa0\xe3\x80\x80" "3f2504e0-4f89-11d3-9a0c-0305e82c3301\xe2\x80\x83"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(compute_machine_fp_hash_from_raw(raw), guid);
  }
  struct Case {
    const char* raw;
    const char* normalised;
  };
  // Input that trims to nothing is not refused: it gives the hash of the prefix alone, so blank
  // identifiers share one fingerprint.
  const Case cases[] = {
      {"", ""},
      {" \n ", ""},
      {"A B", "a b"},                                         // inner space kept
      {"\xc3\x89TAT", "\xc3\x89tat"},                        // no Unicode case folding
      {"machine-ID:\xff", "machine-id:\xff"},                // other bytes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(compute_machine_fp_hash_from_raw(c.raw), fp_of(c.normalised));
  }
  const std::string fp = compute_machine_fp_hash_from_raw("x");
  // A SHA-256 digest is 32 bytes, so its hex form has 64 characters, here required to be
  // lower-case.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fp, crypto::sha256_hex(korvane::testing::bytes("x")));  // the prefix is part of the input
}

TEST(LibMachineFp, MachineIdentifierWinsOverTheFallback) {
  const auto guid = read_machine_guid();
  // The expected value follows whichever source this machine has, so the test holds with and
  // without an identifier.
  const std::string expected = compute_machine_fp_hash_from_raw(guid ? *guid : "install-1234");
  EXPECT_EQ(compute_machine_fp_hash("install-1234"), expected);
  if (!guid) std::cout << "[   INFO   ] no machine identifier here: the fallback was used\n";
}

// The values differ from machine to machine, so only their shape is checked: the last part of the
// folder, a non-empty version and, when there is one, a trimmed identifier.
TEST(LibMachineIdentity, DescribesThisMachine) {
  EXPECT_EQ(korvane_data_dir().filename(), "Korvane");
  EXPECT_FALSE(detect_os_version().empty());
  if (const auto guid = read_machine_guid()) {
    EXPECT_FALSE(guid->empty());
    EXPECT_EQ(*guid, std::string(crypto::trim_unicode_whitespace(*guid)));
  }
}

}  // namespace
}  // namespace korvane_proto::win_sec
