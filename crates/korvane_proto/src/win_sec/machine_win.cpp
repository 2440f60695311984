// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/machine.hpp>

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include <korvane_proto/win_sec/registry_win.hpp>
#include <korvane_proto/win_sec/wide.hpp>

#ifndef KEY_WOW64_64KEY
#define KEY_WOW64_64KEY 0x0100
#endif

namespace korvane_proto::win_sec {
namespace {

// FOLDERID_LocalAppData {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}.
const GUID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// KEY_READ | KEY_WOW64_64KEY (0x20119): the 64-bit view even from a 32-bit process.
constexpr REGSAM kRead64 = KEY_READ | KEY_WOW64_64KEY;

std::optional<std::filesystem::path> environment_path(const wchar_t* name) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;  // not set (or empty)
    // On success n leaves out the NUL, so it is below the buffer size. With 260 units a value of
    // 259 characters fits; one of 260 makes n 261, and the next pass reads it. The loop also copes
    // with a value that grows between two calls.
    if (n < buf.size()) return path_from_wide(buf.data());
    buf.resize(n);  // n is the size needed, its NUL included
  }
}

}  // namespace

std::filesystem::path korvane_data_dir() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(kLocalAppData, 0, nullptr, &raw);
  std::optional<std::filesystem::path> base;
  if (hr == S_OK && raw != nullptr) base = path_from_wide(raw);
  // The caller frees the buffer whether the call succeeded or not; null is harmless.
  CoTaskMemFree(raw);
  if (!base) base = environment_path(L"LOCALAPPDATA");
  if (!base) base = std::filesystem::path(".");
  return *base / "Korvane";
}

std::optional<std::string> read_machine_guid() {
  const RegKeyGuard key = RegKeyGuard::open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", kRead64);
  if (!key) return std::nullopt;
  // The last argument also admits a REG_EXPAND_SZ value, whose text comes back unexpanded.
  return read_reg_sz_value(key.get(), "MachineGuid", true);
}

std::string detect_os_version() {
  RegKeyGuard key = RegKeyGuard::open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", kRead64);
  if (!key) return "Windows";
  const std::string product = read_reg_sz_value(key.get(), "ProductName", false).value_or("Windows");
  const std::string build = read_reg_sz_value(key.get(), "CurrentBuildNumber", false).value_or("");
  const std::string display = read_reg_sz_value(key.get(), "DisplayVersion", false).value_or("");
  // The strings are already copies, so the key can close before they are used.
  key.reset();
  return format_windows_os_version(product, display, build);
}

}  // namespace korvane_proto::win_sec
