// SPDX-License-Identifier: Apache-2.0
#include "support/posix.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace korvane::testing {
namespace {

// Changes environment variables for a test and runs code under another user id. ScopedEnv saves a
// variable's old value before changing it, and its destructor restores it through put_env, where
// nullopt means unset. lines_as_user forks a child that sends its lines back as newline-terminated
// text over a pipe, for the parent to split.
void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) put_env(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records the old value: with A=1, setting 2 and then 3 still restores 1.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  put_env(name, value);
}

std::vector<std::string> lines_as_user(uid_t uid, gid_t gid, const std::function<std::vector<std::string>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<std::string> lines;
    // The user changes last: once setuid drops root, the group calls would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      lines = {"cannot become the other user"};
    } else {
      lines = body();
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Reaped only after the pipe is drained, as a child blocked on a full pipe would not exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

bool skip_without_root(bool root_only, std::string_view what) {
  if (!root_only || ::geteuid() == 0) return false;
  std::cout << "[   INFO   ] skipped (needs root to chown): " << what << "\n";
  return true;
}

}  // namespace korvane::testing
