// SPDX-License-Identifier: Apache-2.0
// Test helper: takes UpdaterLock NAME in a process of its own and holds it.
//
//   korvane_lock_holder NAME [--wait-ms N] [--hold-ms N] [--ready-file PATH]
//
// Waits up to --wait-ms for the lock (default 30000). Once it holds the lock
// it prints "locked" on standard output and, with --ready-file, creates that
// file (for callers that do not read its output). It then holds the lock for
// --hold-ms and exits 0 after releasing it, or without --hold-ms until it is
// killed. If the lock cannot be had it prints the error's text on standard
// error and exits 1; bad arguments exit 2.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "win32/updater_lock.hpp"

namespace {

std::optional<std::uint32_t> parse_ms(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long v = std::stoull(s);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: korvane_lock_holder NAME [--wait-ms N] [--hold-ms N] [--ready-file PATH]\n";
    return 2;
  }
  const std::string name = argv[1];
  std::uint32_t wait_ms = 30000;
  std::optional<std::uint32_t> hold_ms;
  std::string ready_file;
  for (int i = 2; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << opt << "\n";
      return 2;
    }
    const std::string value = argv[i + 1];
    if (opt == "--ready-file") {
      ready_file = value;
      continue;
    }
    const auto ms = parse_ms(value);
    if (!ms || (opt != "--wait-ms" && opt != "--hold-ms")) {
      std::cerr << "bad option " << opt << " " << value << "\n";
      return 2;
    }
    (opt == "--wait-ms" ? wait_ms : hold_ms.emplace()) = *ms;
  }

  auto lock = korvane::installer::win32::UpdaterLock::acquire(name, wait_ms);
  if (!lock) {
    std::cerr << lock.error().display() << "\n";
    return 1;
  }
  std::cout << "locked" << std::endl;
  if (!ready_file.empty()) std::ofstream(ready_file) << "locked\n";

  if (hold_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*hold_ms));
    lock->release();
    return 0;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
