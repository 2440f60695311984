// SPDX-License-Identifier: Apache-2.0
// Windows only: the registry access of the machine-identity services.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane_proto::win_sec {

// Owns one open registry key; closes it (RegCloseKey) when destroyed.
// Move-only.
class RegKeyGuard {
 public:
  RegKeyGuard() noexcept = default;
  explicit RegKeyGuard(HKEY key) noexcept : key_(key) {}
  RegKeyGuard(RegKeyGuard&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  RegKeyGuard& operator=(RegKeyGuard&& other) noexcept {
    if (this != &other) {
      reset();
      key_ = other.key_;
      other.key_ = nullptr;
    }
    return *this;
  }
  RegKeyGuard(const RegKeyGuard&) = delete;
  RegKeyGuard& operator=(const RegKeyGuard&) = delete;
  ~RegKeyGuard() { reset(); }

  // Opens `subkey` of `root` with RegOpenKeyExW (options 0); an empty guard
  // when that fails or yields no key.
  [[nodiscard]] static RegKeyGuard open(HKEY root, std::string_view subkey, REGSAM access);

  [[nodiscard]] HKEY get() const noexcept { return key_; }
  [[nodiscard]] explicit operator bool() const noexcept { return key_ != nullptr; }
  void reset() noexcept {
    if (key_ != nullptr) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// The text of the string value `name` of `key`: REG_SZ, or also REG_EXPAND_SZ
// (returned as stored, nothing expanded) when `allow_expand`. The stored units
// up to the first NUL (all of them when there is none; an odd last byte is a
// unit whose high byte is zero), unpaired surrogates as U+FFFD, surrounding
// Unicode white space trimmed. Nothing for a missing value, another type, a
// zero-length or an all-white-space value, or a failed query.
[[nodiscard]] std::optional<std::string> read_reg_sz_value(HKEY key, std::string_view name, bool allow_expand);

}  // namespace korvane_proto::win_sec
