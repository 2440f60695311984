// SPDX-License-Identifier: Apache-2.0
// UTF-16 conversion for Windows calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {
namespace {

// Checks the conversions unit by unit against hand-written expectations, where units builds a
// vector from numeric values so that surrogates and NULs can be spelled out. The tests cover UTF-8
// to UTF-16, paths both ways, and the replacement of broken surrogates.
std::vector<wchar_t> units(std::initializer_list<unsigned> u) {
  std::vector<wchar_t> v;
  for (unsigned x : u) v.push_back(static_cast<wchar_t>(x));
  return v;
}

TEST(WideWin, Utf8BecomesUtf16WithExactlyOneTerminatingNul) {
  struct Case {
    std::string_view utf8;
    std::vector<wchar_t> expected;
  };
  // The embedded NUL case gives its length explicitly, since a view made from the bare literal
  // would stop at "a".
  const Case cases[] = {
      {"", units({0})},
      {"Korvane", units({'K', 'o', 'r', 'v', 'a', 'n', 'e', 0})},
      {"\xC3\xBC\xE2\x82\xAC", units({0x00FC, 0x20AC, 0})},  // two- and three-byte forms
      {"\xF0\x9F\x8E\xAE", units({0xD83C, 0xDFAE, 0})},       // outside the BMP: a surrogate pair
      {std::string_view("a\0b", 3), units({'a', 0, 'b', 0})},  // kept; Windows stops reading at it
      {"x\xFFy", units({'x', 0xFFFD, 'y', 0})},                // ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(to_wide_null(c.utf8), c.expected) << c.utf8;
  // These two go through the std::string and const char* overloads.
  EXPECT_EQ(to_wide_null(std::string("ab")), units({'a', 'b', 0}));
  EXPECT_EQ(to_wide_null("ab"), units({'a', 'b', 0}));
}

TEST(WideWin, PathsKeepTheirUnitsEvenWhenNotValidUnicode) {
  // D800 is followed by x, not a low surrogate, so a lossy conversion would change it.
  const std::wstring native{L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'x'};
  std::vector<wchar_t> expected(native.begin(), native.end());
  expected.push_back(0);
  EXPECT_EQ(to_wide_null(std::filesystem::path(native)), expected);
  EXPECT_EQ(path_from_wide(native.c_str()).native(), native);
  EXPECT_TRUE(path_from_wide(nullptr).empty());
}

TEST(WideWin, LossyFormsReplaceUnpairedSurrogatesOnly) {
  // DC00 follows a complete pair and so stands alone; the final D800 has no next unit to look at.
  const std::wstring mixed{L'a', static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFAE),
                           static_cast<wchar_t>(0xDC00), L'b', static_cast<wchar_t>(0xD800)};
  const std::wstring repaired{L'a', static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFAE),
                              static_cast<wchar_t>(0xFFFD), L'b', static_cast<wchar_t>(0xFFFD)};
  EXPECT_EQ(wide_lossy(mixed), repaired);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because the hex escape would otherwise take
  // in the b.
  EXPECT_EQ(utf8_from_wide(mixed), "a\xF0\x9F\x8E\xAE\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_wide(L""), "");
}

}  // namespace
}  // namespace korvane_proto::win_sec
