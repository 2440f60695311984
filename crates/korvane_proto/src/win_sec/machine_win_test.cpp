// SPDX-License-Identifier: Apache-2.0
// Windows machine identity against the real registry: string values of every
// awkward shape written into a throwaway key, the MachineGuid, the version
// values, and the local application-data folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <korvane_proto/win_sec/machine.hpp>
#include <korvane_proto/win_sec/registry_win.hpp>
#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {
namespace {

// A key under HKCU made for one test and deleted with everything in it.
class ScratchKey {
 public:
  ScratchKey() {
    std::random_device rd;
    // Two random numbers keep test runs at the same time out of each other's keys.
    path_ = L"Software\\KorvaneTest-" + std::to_wstring(rd()) + L"-" + std::to_wstring(rd());
    const LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                      nullptr);
    // A fatal assertion cannot be used in a constructor, so after a failure key_ may be null and
    // the destructor has to cope with that.
    EXPECT_EQ(s, ERROR_SUCCESS);
  }
  ~ScratchKey() {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  [[nodiscard]] HKEY get() const { return key_; }
  // The assertion leaves only this function: after a failed write the test itself goes on, and the
  // message names the value.
  void set(const char* name, DWORD type, const void* data, DWORD size) const {
    const auto wname = to_wide_null(name);
    ASSERT_EQ(RegSetValueExW(key_, wname.data(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS) << name;
  }
  // The byte count covers exactly the given units, so a terminator is stored only when the list
  // holds one: L"hello\0"sv has 6 units and stores 12 bytes, while L"abc"sv stores 6 bytes without
  // a NUL.
  void set_units(const char* name, DWORD type, const std::vector<wchar_t>& units) const {
    set(name, type, units.data(), static_cast<DWORD>(units.size() * sizeof(wchar_t)));
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

std::vector<wchar_t> units(std::wstring_view s) { return {s.begin(), s.end()}; }

// A value read by RegGetValueW, independently of the code under test.
std::optional<std::string> reg_get(HKEY root, const wchar_t* subkey, const wchar_t* name) {
  // The first call only asks for the size, in bytes and with the NUL. A value of 36 characters
  // gives 74, so the buffer gets 38 units, one to spare.
  DWORD size = 0;
  if (RegGetValueW(root, subkey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buf(size / 2 + 1);
  if (RegGetValueW(root, subkey, name, RRF_RT_REG_SZ, nullptr, buf.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  return utf8_from_wide(buf.data());
}

TEST(LibRegistryWin, StringValuesReadAsStoredUpToTheFirstNul) {
  ScratchKey key;
  using namespace std::string_view_literals;
  key.set_units("sz", REG_SZ, units(L"hello\0"sv));
  key.set_units("expand", REG_EXPAND_SZ, units(L"%APPDATA%\\Korvane\0"sv));
  const DWORD dword = 0x00410041;  // "AA" if it were read as text
  key.set("dword", REG_DWORD, &dword, sizeof dword);
  key.set_units("multi", REG_MULTI_SZ, units(L"first\0second\0\0"sv));
  // Six bytes are the three letters without their NUL. The content could pass as text, so only the
  // type can rule it out.
  key.set("binary", REG_BINARY, L"bin", 6);
  key.set("zero_length", REG_SZ, nullptr, 0);
  key.set_units("nul_only", REG_SZ, units(L"\0"sv));
  key.set_units("no_nul", REG_SZ, units(L"abc"sv));
  key.set_units("after_nul", REG_SZ, units(L"ab\0cd\0"sv));
  // The expected "abc" means that the missing high byte of the last unit counts as zero and the
  // half unit is not dropped.
  const char odd[] = {'a', 0, 'b', 0, 'c'};  // 5 bytes: the last unit is half stored
  key.set("odd", REG_SZ, odd, sizeof odd);
  key.set_units("padded", REG_SZ, units(L"  \t padded value \r\n\0"sv));
  key.set_units("blank", REG_SZ, units(L" \t\r\n\0"sv));
  // An ideographic space in front, a no-break space and an em space behind: trimming has to know
  // Unicode white space.
  key.set_units("unicode_space", REG_SZ, {0x3000, L'z', 0x00A0, 0x2003, 0});
  // Surrogates without a partner each become U+FFFD, EF BF BD in UTF-8, and the letters around
  // them survive. The next value is a proper pair and must become the single character U+1F3AE.
  key.set_units("lone_surrogate", REG_SZ, {L'x', 0xD800, L'y', 0xDC00, 0});
  key.set_units("pair", REG_SZ, {0xD83C, 0xDFAE, 0});

  struct Case {
    const char* name;
    bool allow_expand;
    std::optional<std::string> expected;
  };
  // Empty, blank and missing values all read as absent, so a caller's value_or default covers them
  // alike.
  const Case cases[] = {
      {"sz", false, "hello"},
      {"sz", true, "hello"},
      {"expand", true, "%APPDATA%\\Korvane"},  // not expanded
      {"expand", false, std::nullopt},
      {"dword", true, std::nullopt},
      {"multi", true, std::nullopt},
      {"binary", true, std::nullopt},
      {"zero_length", true, std::nullopt},
      {"nul_only", false, std::nullopt},
      {"no_nul", false, "abc"},
      {"after_nul", false, "ab"},
      {"odd", false, "abc"},
      {"padded", false, "padded value"},
      {"blank", false, std::nullopt},
      {"unicode_space", false, "z"},
      {"lone_surrogate", false, "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"pair", false, "\xF0\x9F\x8E\xAE"},
      {"missing", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.allow_expand ? " (expand allowed)" : ""));
    EXPECT_EQ(read_reg_sz_value(key.get(), c.name, c.allow_expand), c.expected);
  }
}

TEST(LibRegistryWin, KeyGuardOpensAndClosesKeys) {
  ScratchKey scratch;
  EXPECT_FALSE(RegKeyGuard::open(HKEY_CURRENT_USER, "Software\\KorvaneNoSuchKey-0", KEY_READ));
  RegKeyGuard key = RegKeyGuard::open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", KEY_READ);
  ASSERT_TRUE(key);
  const HKEY raw = key.get();
  RegKeyGuard moved(std::move(key));
  // A guard that was moved from must be empty, or both would close the same key.
  EXPECT_FALSE(key);
  EXPECT_EQ(moved.get(), raw);
  moved.reset();
  EXPECT_FALSE(moved);
}

TEST(LibMachineIdentityWin, MachineGuidIsThePrefixOwn) {
  const auto expected = reg_get(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  ASSERT_TRUE(expected.has_value()) << "the prefix has no MachineGuid";
  const auto guid = read_machine_guid();
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(*guid, *expected);
  // That is 32 hex digits and four hyphens, without braces.
  EXPECT_EQ(guid->size(), 36u) << *guid;
  // With an identifier present, the fallback must have no effect on the hash.
  EXPECT_EQ(compute_machine_fp_hash("fallback"), compute_machine_fp_hash_from_raw(*expected));
}

TEST(LibMachineIdentityWin, OsVersionFromTheCurrentVersionKey) {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // The defaults repeat those in detect_os_version, so the comparison also holds on a system
  // without a DisplayVersion value.
  const std::string product = reg_get(HKEY_LOCAL_MACHINE, key, L"ProductName").value_or("Windows");
  const std::string display = reg_get(HKEY_LOCAL_MACHINE, key, L"DisplayVersion").value_or("");
  const std::string build = reg_get(HKEY_LOCAL_MACHINE, key, L"CurrentBuildNumber").value_or("");
  EXPECT_EQ(detect_os_version(), format_windows_os_version(product, display, build));
  std::cout << "[   INFO   ] " << detect_os_version() << "\n";
}

TEST(LibMachineIdentityWin, DataDirIsKorvaneInLocalAppData) {
  // The variable serves as a second source for the folder that korvane_data_dir asks the shell for
  // first.
  const wchar_t* env = _wgetenv(L"LOCALAPPDATA");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(korvane_data_dir(), std::filesystem::path(env) / "Korvane");
  EXPECT_TRUE(korvane_data_dir().is_absolute());
}

}  // namespace
}  // namespace korvane_proto::win_sec
