// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/error.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto {

std::string system_error_text(std::uint32_t code) {
  wchar_t buf[2048];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)), nullptr);
  if (n == 0 && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND) {
    // No text in the user's language: fall back to US English.
    n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                       static_cast<DWORD>(std::size(buf)), nullptr);
  }
  if (n == 0 && code >= 12000 && code <= 12999) {
    // WinHTTP's codes are not in the system table; their texts live in winhttp.dll.
    if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) {
      n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, winhttp, code, 0, buf,
                         static_cast<DWORD>(std::size(buf)), nullptr);
    }
  }
  if (n == 0) {
    const DWORD why = GetLastError();
    char text[96];
    std::snprintf(text, sizeof text, "OS Error %lu (FormatMessageW() returned error %lu)",
                  static_cast<unsigned long>(code), static_cast<unsigned long>(why));
    return text;
  }
  // The system texts end in CR LF.
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return win_sec::utf8_from_wide(std::wstring_view(buf, n));
}

IoError IoError::last_os_error() { return os(GetLastError()); }

}  // namespace korvane_proto
