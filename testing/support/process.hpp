// SPDX-License-Identifier: Apache-2.0
// Test support: run real processes (the installer, helper programs) and
// inspect what they did.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

struct ProcessOptions {
  std::filesystem::path cwd;                                 // empty: inherit
  std::map<std::string, std::optional<std::string>> env;     // set (value) or unset (nullopt)
  // ChildProcess only: standard output and error go to one pipe that
  // output() and wait_for_output() read; otherwise the child shares ours.
  bool capture_output = false;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `exe` with `args` to completion, capturing both output streams.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& exe,
                                                                    const std::vector<std::string>& args,
                                                                    const ProcessOptions& options = {});

// A child running in the background; killed (hard) on destruction if still alive.
class ChildProcess {
 public:
  [[nodiscard]] static std::expected<ChildProcess, std::string> start(const std::filesystem::path& exe,
                                                                      const std::vector<std::string>& args,
                                                                      const ProcessOptions& options = {});
  ChildProcess(ChildProcess&& o) noexcept
      : handle_(std::exchange(o.handle_, -1)), output_pipe_(std::exchange(o.output_pipe_, -1)),
        output_(std::move(o.output_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  void kill();                         // hard kill, no cleanup in the child
  [[nodiscard]] int wait();            // exit code (or -1 after a kill)
  [[nodiscard]] bool running();

  // With capture_output: everything the child wrote so far (read without
  // blocking), and whether that came to contain `token` within `timeout`.
  const std::string& output();
  [[nodiscard]] bool wait_for_output(std::string_view token,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  ChildProcess(std::intptr_t h, std::intptr_t pipe) : handle_(h), output_pipe_(pipe) {}
  void close_output_pipe();
  std::intptr_t handle_ = -1;       // pid on POSIX, process HANDLE on Windows
  std::intptr_t output_pipe_ = -1;  // our read end: descriptor on POSIX, HANDLE on Windows
  std::string output_;
};

// A fresh, empty folder removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for assertions. They fail loudly: a file that cannot be
// read or written throws std::runtime_error naming it (GoogleTest reports it
// as a failure of the test), so a typo never passes as an empty file.
[[nodiscard]] std::string read_file(const std::filesystem::path& p);
// For polling a file that may not exist yet: nullopt while it cannot be read.
[[nodiscard]] std::optional<std::string> try_read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// The names directly inside `dir`, sorted (throws when `dir` cannot be listed).
[[nodiscard]] std::set<std::string> entries(const std::filesystem::path& dir);
// Text as the byte span the services take.
[[nodiscard]] inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// True when this Windows test program runs under Wine rather than Windows
// (Wine's ntdll exports wine_get_version); always false on POSIX. Tests use
// it only to skip, visibly, checks that Wine's own components get wrong.
[[nodiscard]] bool running_under_wine();

// A path the build gave as it is on the build host (compile definitions such
// as KORVANE_BINARY_DIR), as this program reaches it: under Wine a Unix path
// ("/...") is on drive Z:, in Windows form; elsewhere it is unchanged.
[[nodiscard]] std::filesystem::path host_path(std::string_view path);

// Polls `pred` until it holds or `timeout` passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace korvane::testing

#include "support/process_inl.hpp"
