// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.hpp"

namespace korvane::signer::platform {

std::expected<Library, std::string> Library::load(const std::string& path) {
  // Local binding: a module's symbols must not stand in for the tool's own.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its state when called, so the text is read once and kept; it may also be
    // null.
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : path + ": cannot be loaded");
  }
  return Library(h);
}

// A moved-from Library has a null handle, so the library is closed once, by its last holder.
Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::optional<std::string> proxy_module() {
  static constexpr std::array<const char*, 4> kPlaces = {"/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so",
                                                         "/usr/lib/aarch64-linux-gnu/p11-kit-proxy.so",
                                                         "/usr/lib64/p11-kit-proxy.so", "/usr/lib/p11-kit-proxy.so"};
  for (const char* p : kPlaces)
    if (::access(p, R_OK) == 0) return std::string(p);
  return std::nullopt;
}

namespace {

// The terminal settings to put back when a signal ends (or stops) the
// prompt: one prompt at a time, in a single-threaded tool.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};
int g_tty = -1;
termios g_echo{}, g_quiet{};
struct sigaction g_previous[std::size(kPromptSignals)];

std::size_t signal_index(int sig) {
  std::size_t i = 0;
  while (i + 1 < std::size(kPromptSignals) && kPromptSignals[i] != sig) ++i;
  return i;
}

// Only async-signal-safe calls: the echo back on, the signal's previous
// action, then the signal again, now unblocked. A stop comes back here
// when continued, with the echo off again for the rest of the PIN.
void on_prompt_signal(int sig) {
  const int saved = errno;
  ::tcsetattr(g_tty, TCSAFLUSH, &g_echo);
  struct sigaction mine {};
  ::sigaction(sig, &g_previous[signal_index(sig)], &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Still here: stopped and continued, or the previous action was to ignore it.
  ::sigaction(sig, &mine, nullptr);
  ::tcsetattr(g_tty, TCSAFLUSH, &g_quiet);
  errno = saved;
}

}  // namespace

std::expected<korvane_proto::crypto::SecretString, std::string> prompt_without_echo(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("no terminal to ask for the PIN"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return std::unexpected(std::string("no terminal to ask for the PIN"));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo off before the prompt shows, so nothing typed after it is echoed.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0)
    return std::unexpected(std::string("cannot turn off the terminal's echo"));
  // The echo comes back on whatever happens below, a signal included.
  g_tty = fd;
  g_echo = old;
  g_quiet = quiet;
  struct sigaction on_signal {};
  on_signal.sa_handler = on_prompt_signal;
  sigemptyset(&on_signal.sa_mask);
  for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
    ::sigaction(kPromptSignals[i], &on_signal, &g_previous[i]);
  struct Restore {
    int fd;
    const termios& t;
    ~Restore() {
      ::tcsetattr(fd, TCSAFLUSH, &t);
      for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
        ::sigaction(kPromptSignals[i], &g_previous[i], nullptr);
    }
  } restore{fd, old};
  (void)!::write(fd, prompt.data(), prompt.size());
  korvane_proto::crypto::SecretString pin;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    pin.storage().push_back(c);
    c = 0;
  }
  return pin;
}

}  // namespace korvane::signer::platform
