// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "platform.hpp"

namespace korvane::signer::platform {
namespace {

// The first call measures and the second one fills. Passing the byte count keeps a terminator out
// of the result, and empty input returns early because MultiByteToWideChar fails on a length of
// zero. A failed measurement gives an empty string.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// FormatMessageA allocates the text itself, so LocalFree must release it once it is copied. System
// messages end in a line break, which is trimmed so the text can sit inside a longer error; a code
// without a text becomes "error N".
std::string system_message(DWORD code) {
  char* text = nullptr;
  const DWORD n =
      ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::expected<Library, std::string> Library::load(const std::string& path) {
  // A module's own folder (for its dependencies) and the system's, never the
  // current folder; a bare name is looked for in the system's folders only.
  const std::wstring w = wide(path);
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a fully qualified path, or LoadLibraryExW fails, so it
  // is added only for an absolute one.
  const DWORD search = std::filesystem::path(w).is_absolute()
                           ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                           : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, search);
  if (h == nullptr) return std::unexpected(path + ": " + system_message(::GetLastError()));
  return Library(reinterpret_cast<void*>(h));
}

Library::~Library() {
  if (handle_ != nullptr) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* Library::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

// p11-kit is not a part of Windows; a module is always named there.
std::optional<std::string> proxy_module() { return std::nullopt; }

// Windows files carry ACLs, not modes; the user profile keeps them private.
std::expected<korvane_proto::crypto::SecretString, std::string> prompt_without_echo(std::string_view prompt) {
  // CONIN$ reaches the console even when standard input is redirected.
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return std::unexpected(std::string("no terminal to ask for the PIN"));
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // Declared before Restore and so destroyed after it: the input handle is still open when the
  // console mode is put back.
  struct Closer {
    HANDLE in, out;
    ~Closer() {
      ::CloseHandle(in);
      if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    }
  } closer{in, out};
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return std::unexpected(std::string("no terminal to ask for the PIN"));
  if (out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteConsoleA(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
  }
  // Line input stays on so that the console handles backspace itself; the other mode bits keep
  // their values.
  if (!::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT))
    return std::unexpected("cannot turn off the console's echo: " + system_message(::GetLastError()));
  struct Restore {
    HANDLE in;
    DWORD mode;
    ~Restore() { ::SetConsoleMode(in, mode); }
  } restore{in, mode};
  korvane_proto::crypto::SecretString pin;
  // Enter arrives as "\r\n" in line mode: the first is skipped and the second ends the loop. Enter
  // alone gives an empty PIN, which open_session refuses.
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0 || c == L'\n') break;
    if (c == L'\r') continue;
    // One UTF-16 unit needs at most three UTF-8 bytes, so four are enough; U+00E9 gives two.
    char utf8[4];
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, &c, 1, utf8, sizeof utf8, nullptr, nullptr);
    pin.storage().append(utf8, static_cast<std::size_t>(len > 0 ? len : 0));
    ::SecureZeroMemory(utf8, sizeof utf8);
  }
  // The user's Enter was not echoed, so the cursor is moved on here for whatever is printed next.
  if (out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    ::WriteConsoleA(out, "\r\n", 2, &written, nullptr);
  }
  return pin;
}

}  // namespace korvane::signer::platform
