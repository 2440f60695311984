// SPDX-License-Identifier: Apache-2.0
// Child program for the process-runner tests. Writes each argument (UTF-8)
// on its own line to standard output, then acts on KV_PROBE_* variables:
//   KV_PROBE_ERR   text written to standard error
//   KV_PROBE_BULK  bytes written to each stream, interleaved (pipe deadlock check)
//   KV_PROBE_SLEEP sleep forever (for kill tests)
//   KV_PROBE_EXIT  exit code (default 0)
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Bytes as written: no "\r\n" translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  for (int i = 1; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
  if (auto e = env(L"KV_PROBE_ERR"); !e.empty()) std::fprintf(stderr, "%s", utf8(e.c_str()).c_str());
  if (auto b = env(L"KV_PROBE_BULK"); !b.empty()) {
    const long n = std::wcstol(b.c_str(), nullptr, 10);
    for (long i = 0; i < n; i += 1024) {
      std::fwrite(std::string(1024, 'o').data(), 1, 1024, stdout);
      std::fwrite(std::string(1024, 'e').data(), 1, 1024, stderr);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (!env(L"KV_PROBE_SLEEP").empty()) Sleep(INFINITE);
  return static_cast<int>(std::wcstol(env(L"KV_PROBE_EXIT").c_str(), nullptr, 10));
}
