#include <korvane_proto/error.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace korvane_proto {

IoError IoError::os(std::uint32_t code) {
  wchar_t* wide = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (n != 0 && wide != nullptr) {
    DWORD len = n;
    while (len > 0 && (wide[len - 1] == L'\r' || wide[len - 1] == L'\n')) --len;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      text.resize(static_cast<std::size_t>(bytes));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), text.data(), bytes, nullptr, nullptr);
    }
  }
  if (wide != nullptr) LocalFree(wide);
  if (text.empty()) text = "Unknown error";
  return IoError{true, code, std::move(text)};
}

IoError IoError::last_os_error() { return os(GetLastError()); }

}  // namespace korvane_proto
