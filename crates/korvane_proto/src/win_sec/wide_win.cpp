// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/wide.hpp>

#include <windows.h>

#include <climits>

namespace korvane_proto::win_sec {

// Converts text between UTF-8 and the UTF-16 that Windows calls take. The to_wide_null overloads
// build vectors ending in a NUL, so data() can be passed as a C string and is never null, even for
// empty text. In the other direction, utf8_from_wide first runs its input through wide_lossy, then
// converts it. Both converters work slice by slice, asking the API for the size of each slice
// before writing it at the end of the output.
std::vector<wchar_t> to_wide_null(std::string_view text) {
  std::vector<wchar_t> out;
  // MultiByteToWideChar takes an int length; longer text is converted in
  // slices cut on code-point boundaries.
  while (!text.empty()) {
    std::size_t n = text.size();
    if (n > static_cast<std::size_t>(INT_MAX / 2)) {
      n = INT_MAX / 2;
      while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      // Nothing but continuation bytes came before the cut, so there is no boundary to keep; a
      // zero n would loop forever.
      if (n == 0) n = INT_MAX / 2;
    }
    // Without MB_ERR_INVALID_CHARS ill-formed input maps to U+FFFD instead of failing.
    const int len = static_cast<int>(n);
    const int need = MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
    if (need > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(need));
      MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data() + at, need);
    }
    text.remove_prefix(n);
  }
  out.push_back(L'\0');
  return out;
}

std::vector<wchar_t> to_wide_null(const std::string& text) { return to_wide_null(std::string_view(text)); }

// Null gives a lone NUL. Without this overload a literal would be ambiguous between the string
// types.
std::vector<wchar_t> to_wide_null(const char* text) {
  return to_wide_null(text ? std::string_view(text) : std::string_view());
}

// Copies the native units without conversion, so unpaired surrogates survive.
std::vector<wchar_t> to_wide_null(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  std::vector<wchar_t> out(native.begin(), native.end());
  out.push_back(L'\0');
  return out;
}

std::filesystem::path path_from_wide(const wchar_t* text) {
  if (text == nullptr) return {};
  return std::filesystem::path(std::wstring(text));
}

std::wstring wide_lossy(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // A valid pair such as D83C DFAE is copied whole; the bounds check comes before text[i + 1] is
    // read.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  // Repair surrogates first so the result does not depend on how the
  // converter treats them.
  const std::wstring clean = wide_lossy(text);
  std::string out;
  std::wstring_view rest(clean);
  while (!rest.empty()) {
    std::size_t n = rest.size();
    if (n > static_cast<std::size_t>(INT_MAX / 4)) {
      // A unit needs at most three UTF-8 bytes, so 536870911 units give at most 1610612733, which
      // fits an int.
      n = INT_MAX / 4;
      if (rest[n - 1] >= 0xD800 && rest[n - 1] <= 0xDBFF) --n;  // keep surrogate pairs together
    }
    const int len = static_cast<int>(n);
    const int need = WideCharToMultiByte(CP_UTF8, 0, rest.data(), len, nullptr, 0, nullptr, nullptr);
    if (need > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(need));
      WideCharToMultiByte(CP_UTF8, 0, rest.data(), len, out.data() + at, need, nullptr, nullptr);
    }
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace korvane_proto::win_sec
