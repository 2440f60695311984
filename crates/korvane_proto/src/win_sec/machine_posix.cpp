// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/machine.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <korvane_proto/crypto/hex.hpp>

#include "win_sec/machine_posix_detail.hpp"

namespace korvane_proto::win_sec {
namespace detail {
namespace {

// A small text file whole (at most `limit` bytes); nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t limit = 65536) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  bool ok = true;
  // The last read can overshoot the limit by less than one buffer; the resize below cuts the
  // excess.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what came before, so a partial file is never used. A folder ends here
    // too: it can be opened for reading but not read.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (out.size() > limit) out.resize(limit);
  return out;
}

// A shell-style value: "double quoted" with \ escapes, 'single quoted', or bare.
std::string unquote(std::string_view v) {
  std::string out;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The escaped character is taken as it is, so \$ gives $ and \n gives n; a backslash at the
      // very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

std::optional<std::string> machine_id_from(std::span<const std::filesystem::path> files) {
  for (const auto& file : files) {
    const auto text = read_text(file);
    if (!text) continue;
    const std::string_view id = crypto::trim_unicode_whitespace(*text);
    if (id.empty() || id == "uninitialized") continue;
    return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> pretty_name_of(std::string_view os_release) {
  std::optional<std::string> found;
  while (!os_release.empty()) {
    const std::size_t nl = os_release.find('\n');
    std::string_view line = os_release.substr(0, nl);
    // A last line without a newline leaves nothing behind, which ends the loop.
    os_release = nl == std::string_view::npos ? std::string_view{} : os_release.substr(nl + 1);
    line = crypto::trim_unicode_whitespace(line);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.starts_with(kKey)) found = unquote(line.substr(kKey.size()));
  }
  // Tested after the loop, so a final empty assignment also hides an earlier name.
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace detail

std::filesystem::path korvane_data_dir() {
  // Relative XDG values are to be ignored.
  if (const char* v = std::getenv("XDG_DATA_HOME"); v != nullptr && v[0] == '/')
    return std::filesystem::path(v) / "Korvane";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::filesystem::path(home) / ".local" / "share" / "Korvane";
  // With neither variable usable, the result depends on the working directory of the process.
  return std::filesystem::path(".") / "Korvane";
}

std::optional<std::string> read_machine_guid() {
  static const std::array<std::filesystem::path, 2> kFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return detail::machine_id_from(kFiles);
}

std::string detect_os_version() {
  if (const auto text = detail::read_text("/etc/os-release")) {
    if (auto name = detail::pretty_name_of(*text)) return *name;
  }
  return "Linux";
}

}  // namespace korvane_proto::win_sec
