// SPDX-License-Identifier: Apache-2.0
// The PIN prompt on a real pseudo-terminal: a signal that ends or stops the
// tool at the prompt leaves the terminal's echo on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::testing::eventually;

// Reads what the terminal shows until `text` appears (or 10 s pass).
bool wait_for_text(int master, const std::string& text) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen.find(text) != std::string::npos;
}

bool echo_on(int master) {
  termios t{};
  return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A session on the terminal whose foreground job (the grandchild, in a
// process group that is not orphaned, so that a stop signal stops it) asks
// for the PIN. The child reports the grandchild's pid and ends as it ends:
// 100 + the signal that killed it, or its exit status (0: it read "1234").
struct PromptSession {
  pid_t child = -1;
  pid_t prompting = -1;
};

PromptSession start_prompt(int master) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const std::string slave_name = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
    const pid_t g = ::fork();
    if (g == 0) {
      ::setpgid(0, 0);
      while (::tcgetpgrp(slave) != ::getpgrp()) ::usleep(1000);
      auto pin = korvane::signer::platform::prompt_without_echo("PIN: ");
      ::_exit(pin && pin->view() == "1234" ? 0 : 3);
    }
    ::setpgid(g, g);
    ::signal(SIGTTOU, SIG_IGN);
    ::tcsetpgrp(slave, g);
    (void)!::write(report[1], &g, sizeof g);
    int status = 0;
    ::waitpid(g, &status, 0);
    ::_exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status));
  }
  ::close(report[1]);
  pid_t g = -1;
  if (::read(report[0], &g, sizeof g) != sizeof g) g = -1;
  ::close(report[0]);
  return {child, g};
}

int exit_code_of(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PinPrompt, ASignalAtThePromptLeavesTheEchoOn) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
    SCOPED_TRACE(::strsignal(sig));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const PromptSession s = start_prompt(master);
    ASSERT_GT(s.prompting, 0);
    ASSERT_TRUE(wait_for_text(master, "PIN: "));
    EXPECT_FALSE(echo_on(master)) << "echo off while the PIN is typed";
    ASSERT_EQ(::kill(s.prompting, sig), 0);
    if (sig == SIGTSTP) {
      EXPECT_TRUE(eventually([&] { return state_of(s.prompting) == 'T'; })) << "stopped";
      EXPECT_TRUE(echo_on(master)) << "echo on while stopped";
      ASSERT_EQ(::kill(s.prompting, SIGCONT), 0);
      EXPECT_TRUE(eventually([&] { return !echo_on(master); })) << "echo off again when continued";
      (void)!::write(master, "1234\n", 5);
      EXPECT_EQ(exit_code_of(s.child), 0) << "the PIN read after the stop";
    } else {
      EXPECT_EQ(exit_code_of(s.child), 100 + sig) << "ended by the signal itself";
      EXPECT_TRUE(echo_on(master));
    }
    ::close(master);
  }
}

}  // namespace
