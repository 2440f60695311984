// SPDX-License-Identifier: Apache-2.0
// Test helper: keeps a file open without delete sharing, so renames over it
// are refused for a while.
//   korvane_file_holder <path> <milliseconds>
// Opens <path> (creating it if missing), prints "held" on its own line, holds
// the handle for <milliseconds>, closes it and exits 0. Exits 2 if the file
// cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: korvane_file_holder <path> <milliseconds>\n", stderr);
    return 2;
  }
  const unsigned long ms = std::wcstoul(argv[2], nullptr, 10);
  // No FILE_SHARE_DELETE: MoveFileExW over this file fails while it is open.
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed: %lu\n", static_cast<unsigned long>(GetLastError()));
    return 2;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  Sleep(ms);
  CloseHandle(h);
  return 0;
}
