// SPDX-License-Identifier: Apache-2.0
// UTF-8 / UTF-16 conversion for the Windows calls of the library and of every
// program built on it. Windows-only: implemented in wide_win.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_proto::win_sec {

// UTF-16 code units of `text` followed by exactly one NUL unit, ready to pass
// as an LPCWSTR via data(). Never fails: ill-formed UTF-8 becomes U+FFFD, and
// an interior NUL is copied as is (Windows then reads the string as ending
// there). Thread-safe.
[[nodiscard]] std::vector<wchar_t> to_wide_null(std::string_view text);
[[nodiscard]] std::vector<wchar_t> to_wide_null(const std::string& text);
[[nodiscard]] std::vector<wchar_t> to_wide_null(const char* text);
// The path's native UTF-16 form followed by one NUL unit (no conversion).
[[nodiscard]] std::vector<wchar_t> to_wide_null(const std::filesystem::path& path);

// A path from a NUL-terminated UTF-16 string returned by Windows (copied
// unchanged, so names that are not valid Unicode survive). Null gives "".
[[nodiscard]] std::filesystem::path path_from_wide(const wchar_t* text);

// UTF-8 text of UTF-16 units; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text);

// `text` with every unpaired surrogate replaced by U+FFFD.
[[nodiscard]] std::wstring wide_lossy(std::wstring_view text);

}  // namespace korvane_proto::win_sec
