#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <korvane_proto/text/utf8.hpp>

#include "win32/file_io.hpp"
#include "win32/unique_fd_posix.hpp"

namespace korvane::installer::win32 {

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::expected<void, IoError> create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::os(EEXIST));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) KV_TRY_VOID(win32::create_directories(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) {
  // Paths are bytes here: each byte that starts no well-formed sequence
  // becomes U+FFFD, the rest is kept as it is.
  std::string_view rest = path.native();
  std::string out;
  for (;;) {
    const std::size_t bad = korvane_proto::text::first_invalid_utf8(rest);
    if (bad == std::string_view::npos) return out.append(rest);
    out.append(rest.substr(0, bad)).append("\xEF\xBF\xBD");
    rest.remove_prefix(bad + 1);
  }
}

}  // namespace korvane::installer::win32
