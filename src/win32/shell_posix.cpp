// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

  // Like a Windows process started without handle inheritance: a session of
  // its own, default signal handling, /dev/null for the standard streams (a
  // reader of our output must not wait for the launcher to exit) and no other
  // descriptor of ours.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attr); e != 0) return std::unexpected(IoError::os(static_cast<std::uint32_t>(e)));
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attr);
    return std::unexpected(IoError::os(static_cast<std::uint32_t>(e)));
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  for (int fd = 0; e == 0 && fd <= 2; ++fd) e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // glibc reports a failed chdir or exec as the result and reaps that child.
  if (e == 0) e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return std::unexpected(IoError::os(static_cast<std::uint32_t>(e)));
  // Not waited for: the installer exits right after, and the launcher, in a
  // session of its own, outlives it.
  return {};
}

void show_error_box(std::string_view title, std::string_view message) {
  std::string line;
  line.reserve(title.size() + message.size() + 3);
  line.append(title).append(": ").append(message).push_back('\n');
  write_all_fd(STDERR_FILENO, line);
}

}  // namespace korvane::installer::win32
