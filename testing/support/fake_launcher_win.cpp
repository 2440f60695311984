// SPDX-License-Identifier: Apache-2.0
// Stand-in root launcher for the Windows end-to-end tests: records that it was
// started, and from which working directory, in "launched.txt" beside itself.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t exe[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, exe, static_cast<DWORD>(std::size(exe)));
  if (n == 0 || n >= std::size(exe)) return 1;
  std::wstring out(exe, n);
  out = out.substr(0, out.find_last_of(L"\\/") + 1) + L"launched.txt";
  wchar_t cwd[MAX_PATH * 4];
  DWORD c = GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
  if (c == 0 || c >= std::size(cwd)) return 1;
  HANDLE h = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  int len = WideCharToMultiByte(CP_UTF8, 0, cwd, static_cast<int>(c), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, cwd, static_cast<int>(c), utf8.data(), len, nullptr, nullptr);
  utf8 += "\n";
  DWORD written = 0;
  WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(h);
  return 0;
}
