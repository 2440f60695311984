// UTF-16 conversion for Windows calls, and the Windows form of the I/O error.
#include <windows.h>

#include <gtest/gtest.h>

#include <korvane_proto/error.hpp>

#include <string>
#include <vector>

#include "win32/io_error.hpp"
#include "win32/wide.hpp"

namespace korvane::installer::win32 {
namespace {

// Takes one value per UTF-16 unit, since wchar_t has 16 bits on Windows; a character outside the
// BMP must be passed as its two surrogates.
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
  // For the surrogate pair, F0 9F 8E AE is U+1F3AE; less 0x10000 that leaves 0xF3AE, whose top six
  // bits 0x3C give 0xD83C and low ten bits 0x3AE give 0xDFAE.
  const Case cases[] = {
      {"", units({0})},
      {"Korvane", units({'K', 'o', 'r', 'v', 'a', 'n', 'e', 0})},
      {"\xC3\xBC\xE2\x82\xAC", units({0x00FC, 0x20AC, 0})},  // two- and three-byte forms
      {"\xF0\x9F\x8E\xAE", units({0xD83C, 0xDFAE, 0})},       // outside the BMP: a surrogate pair
      {std::string_view("a\0b", 3), units({'a', 0, 'b', 0})},  // kept; Windows stops reading at it
      {"x\xFFy", units({'x', 0xFFFD, 'y', 0})},                // ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(to_wide_null(c.utf8), c.expected) << c.utf8;
  // Both argument types convert to string_view as well as to path, so these calls must also
  // compile without ambiguity.
  EXPECT_EQ(to_wide_null(std::string("ab")), units({'a', 'b', 0}));
  EXPECT_EQ(to_wide_null("ab"), units({'a', 'b', 0}));
}

TEST(WideWin, PathsKeepTheirUnitsEvenWhenNotValidUnicode) {
  // 0xD800 is a high surrogate with no low one after it; replacing it would name a different file.
  const std::wstring native{L'C', L':', L'\\', static_cast<wchar_t>(0xD800), L'x'};
  std::vector<wchar_t> expected(native.begin(), native.end());
  expected.push_back(0);
  EXPECT_EQ(to_wide_null(std::filesystem::path(native)), expected);
  EXPECT_EQ(path_from_wide(native.c_str()).native(), native);
  EXPECT_TRUE(path_from_wide(nullptr).empty());
}

// The pair D83C DFAE survives, while DC00 with no high surrogate before it and D800 at the end
// each become U+FFFD.
TEST(WideWin, LossyFormsReplaceUnpairedSurrogatesOnly) {
  const std::wstring mixed{L'a', static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFAE),
                           static_cast<wchar_t>(0xDC00), L'b', static_cast<wchar_t>(0xD800)};
  const std::wstring repaired{L'a', static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFAE),
                              static_cast<wchar_t>(0xFFFD), L'b', static_cast<wchar_t>(0xFFFD)};
  EXPECT_EQ(wide_lossy(mixed), repaired);
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  EXPECT_EQ(utf8_from_wide(mixed), "a\xF0\x9F\x8E\xAE\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_wide(L""), "");
}

TEST(IoErrorWin, OsCodesShowTheSystemTextAndTheCode) {
  for (std::uint32_t code : {2u, 5u, 32u}) {
    const std::string text = korvane_proto::system_error_text(code);
    // Must stop the test: back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << code;
    // Windows message texts usually end in a line break, which would separate the text from the
    // code appended to it.
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_EQ(IoError::os(code).display(), text + " (os error " + std::to_string(code) + ")");
  }
  EXPECT_EQ(IoError::other("HTTP 404 downloading https://x/").display(), "HTTP 404 downloading https://x/");
}

TEST(IoErrorWin, LastOsErrorReadsGetLastError) {
  SetLastError(ERROR_SHARING_VIOLATION);
  // Has to follow SetLastError directly, as another Windows call in between could overwrite the
  // thread's error code.
  const IoError e = IoError::last_os_error();
  EXPECT_EQ(e.kind, IoError::Kind::Os);
  EXPECT_EQ(e.code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace korvane::installer::win32
