// SPDX-License-Identifier: Apache-2.0
// Test-only: lock names that no other test or run uses, and whose backing
// file (POSIX) is removed again, so the shared lock folder keeps nothing of
// the tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "win32/updater_lock.hpp"

namespace korvane::installer::win32::test {

class ScopedLockName {
 public:
  explicit ScopedLockName(std::string_view prefix = "Local\\KorvaneTestLock-") {
    std::random_device rd;
    name_ = std::string(prefix) + std::to_string(rd()) + "-" + std::to_string(rd());
  }
  ScopedLockName(const ScopedLockName&) = delete;
  ScopedLockName& operator=(const ScopedLockName&) = delete;
  // Also the files of names derived from this one (name + suffix).
  ~ScopedLockName() {
    for (const auto& n : derived_) forget(n);
    forget(name_);
  }

  [[nodiscard]] const std::string& str() const { return name_; }
  // NOLINTBEGIN: reads as the name it is, wherever a name is taken
  operator const std::string&() const { return name_; }
  operator std::string_view() const { return name_; }
  // NOLINTEND
  // This name followed by `suffix`, cleaned up with it.
  [[nodiscard]] std::string derived(const std::string& suffix) {
    derived_.push_back(name_ + suffix);
    return derived_.back();
  }

 private:
  static void forget(const std::string& name) {
    if (auto file = UpdaterLock::backing_file(name)) {
      std::error_code ec;
      std::filesystem::remove(*file, ec);
    }
  }
  std::string name_;
  std::vector<std::string> derived_;
};

}  // namespace korvane::installer::win32::test
