// SPDX-License-Identifier: Apache-2.0
#include "cli.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::installer::parse_build_number;

TEST(ParseBuildNumber, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expect;
  };
  // Both overflow rows are refused at their last digit, the 20th and the 21st, by the same check.
  const Case cases[] = {
      {"25", 25},
      {"+25", 25},
      {"+007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},   // overflow on the last addition
      {"184467440737095516150", std::nullopt},  // overflow on the multiplication
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"12x", std::nullopt},
      {"0x1f", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1_000", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.expect) << '"' << c.text << '"';
}

}  // namespace
