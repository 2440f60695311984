// SPDX-License-Identifier: Apache-2.0
// Test support, POSIX only: environment variables set for one test, a child
// process run as another user, and table cases that need root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// Sets (value) or unsets (nullopt) environment variables and restores each
// to what it was before the first change when destroyed. Not thread-safe:
// the environment is the process's.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs `body` in a forked child that has become `uid`/`gid` (no
// supplementary groups) and returns the lines it produced; the single line
// "cannot become the other user" when the switch fails, "pipe failed" when
// no child could be started. Needs root to switch users.
[[nodiscard]] std::vector<std::string> lines_as_user(uid_t uid, gid_t gid,
                                                     const std::function<std::vector<std::string>()>& body);

// For a case of a table that needs root: true (after saying so, visibly)
// when this process is not root and the case is to be skipped.
[[nodiscard]] bool skip_without_root(bool root_only, std::string_view what);

}  // namespace korvane::testing
