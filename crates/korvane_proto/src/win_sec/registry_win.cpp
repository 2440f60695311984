// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/registry_win.hpp>

#include <algorithm>
#include <vector>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {
namespace {

bool admitted(DWORD type, bool allow_expand) { return type == REG_SZ || (type == REG_EXPAND_SZ && allow_expand); }

}  // namespace

RegKeyGuard RegKeyGuard::open(HKEY root, std::string_view subkey, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, to_wide_null(subkey).data(), 0, access, &key) != ERROR_SUCCESS) return {};
  return RegKeyGuard(key);
}

std::optional<std::string> read_reg_sz_value(HKEY key, std::string_view name, bool allow_expand) {
  const std::vector<wchar_t> wname = to_wide_null(name);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, wname.data(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (size == 0 || !admitted(type, allow_expand)) return std::nullopt;

  // Room for an odd last byte too; zero-filled, so that byte reads as a unit
  // with a zero high half.
  std::vector<wchar_t> units((static_cast<std::size_t>(size) + 1) / 2, L'\0');
  DWORD bytes = static_cast<DWORD>(std::min<std::size_t>(units.size() * 2, 0xFFFFFFFFu));
  if (RegQueryValueExW(key, wname.data(), nullptr, &type, reinterpret_cast<BYTE*>(units.data()), &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The value may have changed type between the two queries.
  if (!admitted(type, allow_expand)) return std::nullopt;

  std::wstring_view text(units.data(), std::min<std::size_t>((static_cast<std::size_t>(bytes) + 1) / 2, units.size()));
  // Stored strings need not end in a NUL, and may go on after one.
  if (const std::size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
  const std::string utf8 = utf8_from_wide(text);
  const std::string_view trimmed = crypto::trim_unicode_whitespace(utf8);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace korvane_proto::win_sec
