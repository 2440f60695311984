#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "win32/atomic_write.hpp"
#include "win32/random.hpp"
#include "win32/shell.hpp"

extern char** environ;

namespace korvane::installer::win32 {

namespace {

namespace fs = std::filesystem;

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): what the shell answers for a
// folder it cannot resolve.
IoError folder_not_found() { return IoError::other("SHGetKnownFolderPath failed: 0x80070002"); }

// An environment variable that holds an absolute path; XDG asks to ignore
// relative values.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_dir() {
  const char* v = std::getenv("HOME");
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> data_home() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return d;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

// The XDG_DESKTOP_DIR entry of user-dirs.dirs, in the two forms that file
// allows: "$HOME/..." or an absolute path, with backslash escapes.
std::optional<fs::path> desktop_from_user_dirs(const fs::path& home) {
  const fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + kKey.size(); i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    if (!closed) continue;
    if (value == "$HOME") return home;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> desktop_dir() {
  if (auto d = absolute_env("XDG_DESKTOP_DIR")) return d;
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto d = desktop_from_user_dirs(*home)) return d;
  return *home / "Desktop";
}

// A value of type string in a desktop entry: backslash, line breaks and tabs
// escaped, and a space at either end written "\s" so readers do not trim it.
// A line break in the input can thus never start a key of its own.
std::string escape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ': out += (i == 0 || i + 1 == v.size()) ? "\\s" : " "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The program as one quoted Exec argument: inside the quotes '"', '`', '$'
// and '\' take a backslash, and '%' is doubled so it is not a field code. The
// string escaping of escape_value() comes on top (so one '\' ends up as four).
std::string exec_argument(std::string_view program) {
  std::string out = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return escape_value(out);
}

void write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends errno to the parent of spawn_detached and ends the child.
[[noreturn]] void report_errno_and_exit(int report) {
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// The child side of spawn_detached, between fork and exec: only
// async-signal-safe calls, since the parent may have other threads. Reports
// errno through `report` if it cannot start the program.
[[noreturn]] void exec_child(const char* exe, const char* dir, char* const* argv, int report) {
  // Like a process created without inheriting handles: no signal mask or
  // ignored signals of ours, no standard streams of ours (a reader of our
  // output must not wait for the launcher to exit), no other descriptors.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  if (::chdir(dir) != 0) report_errno_and_exit(report);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_errno_and_exit(report);
  for (int target = 0; target <= 2; ++target) {
    if (null_fd != target && ::dup2(null_fd, target) < 0) report_errno_and_exit(report);
  }
  if (null_fd > 2) ::close(null_fd);
  (void)::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
  ::execve(exe, argv, environ);
  report_errno_and_exit(report);
}

}  // namespace

std::expected<fs::path, IoError> known_folder_path(const KnownFolderId& id) {
  std::optional<fs::path> p;
  if (id == FOLDERID_LocalAppData) p = data_home();
  else if (id == FOLDERID_Desktop) p = desktop_dir();
  else if (id == FOLDERID_Programs) p = data_home().transform([](const fs::path& d) { return d / "applications"; });
  if (!p) return std::unexpected(folder_not_found());
  return *p;
}

std::expected<void, IoError> create_shortcut(const fs::path& link, const fs::path& target, const fs::path& working_dir,
                                             std::string_view description) {
  // A freedesktop desktop entry; the file keeps the name it was given.
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += "Name=" + escape_value(description) + "\n";
  entry += "Exec=" + exec_argument(target.native()) + "\n";
  entry += "Path=" + escape_value(working_dir.native()) + "\n";
  entry += "Icon=" + escape_value(target.native()) + "\n";
  // atomic_write_file creates the missing parent folders.
  return atomic_write_file(link, std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
}

std::expected<void, IoError> spawn_detached(const fs::path& exe, const fs::path& working_dir) {
  // Resolved against our own folder, as CreateProcessW does, not the child's.
  std::error_code ec;
  const fs::path program = fs::absolute(exe, ec);
  if (ec) return std::unexpected(IoError::os(static_cast<std::uint32_t>(ec.value())));
  std::string arg0 = program.native();
  char* const argv[] = {arg0.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  // Keep the report pipe clear of 0-2, which the child points at /dev/null.
  for (int& fd : pipe_fds) {
    if (fd <= 2) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      const int e = errno;
      ::close(fd);
      fd = moved;
      if (moved < 0) {
        errno = e;
        const IoError err = IoError::last_os_error();
        for (int other : pipe_fds)
          if (other >= 0) ::close(other);
        return std::unexpected(err);
      }
    }
  }
  const int rd = pipe_fds[0], wr = pipe_fds[1];

  // Double fork: the intermediate starts a new session, forks the program and
  // exits at once. We reap the intermediate; the program is orphaned and
  // adopted by init, so it never becomes our zombie and we hold nothing of it.
  const pid_t mid = ::fork();
  if (mid < 0) {
    const IoError e = IoError::last_os_error();
    ::close(rd);
    ::close(wr);
    return std::unexpected(e);
  }
  if (mid == 0) {
    ::close(rd);
    (void)::setsid();
    const pid_t child = ::fork();
    if (child == 0) exec_child(program.c_str(), working_dir.c_str(), argv, wr);
    if (child < 0) {
      const int e = errno;
      (void)!::write(wr, &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(wr);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // EOF without data: the program's exec succeeded (the pipe closes on exec).
  int child_errno = 0;
  std::size_t got = 0;
  auto* out = reinterpret_cast<char*>(&child_errno);
  for (;;) {
    const ssize_t n = ::read(rd, out + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_errno) break;
  }
  ::close(rd);
  if (got == sizeof child_errno) return std::unexpected(IoError::os(static_cast<std::uint32_t>(child_errno)));
  // Nothing reported, but the intermediate died before forking the program.
  const bool mid_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (got != 0 || !mid_ok) return std::unexpected(IoError::other("Failed to start " + program.string()));
  return {};
}

void show_error_box(std::string_view title, std::string_view message) {
  std::string line;
  line.reserve(title.size() + message.size() + 3);
  line.append(title).append(": ").append(message).push_back('\n');
  write_all_fd(STDERR_FILENO, line);
}

std::string generate_uuid_v4() { return format_uuid_v4(random_16_bytes()); }

}  // namespace korvane::installer::win32
