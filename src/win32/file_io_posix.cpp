#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "win32/file_io.hpp"

namespace korvane::installer::win32 {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, which costs nothing
#endif

// Reserves `size` bytes in `out` and, for large buffers, has the kernel map
// their pages in one call: page faults one at a time cost more than the copy
// that fills them. Best effort.
void prepare_for_writing(std::vector<std::uint8_t>& out, std::size_t size) {
  out.reserve(size);
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  if (size < kLarge) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(out.data()) + size;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st{};
  // Sized once from the metadata; a file that changes meanwhile is read to
  // its end all the same.
  std::size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> out;
  std::size_t have = 0;
  try {
    prepare_for_writing(out, expected);
    out.resize(expected);
    std::uint8_t more[65536];
    for (;;) {
      // Into the sized buffer while it has room; past it (the file grew),
      // through a small one, so that the end is found without growing.
      const bool room = have < out.size();
      const ssize_t n = room ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, more, sizeof more);
      if (n < 0) {
        if (errno == EINTR) continue;
        IoError e = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(e);
      }
      if (n == 0) break;
      if (!room) out.insert(out.end(), more, more + n);
      have += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return std::unexpected(IoError::os(ENOMEM));
  } catch (const std::length_error&) {
    ::close(fd);
    return std::unexpected(IoError::os(ENOMEM));
  }
  ::close(fd);
  out.resize(have);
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

std::expected<void, IoError> make_executable(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  const mode_t exec = ((st.st_mode & S_IRUSR) ? S_IXUSR : 0) | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) |
                      ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  if (::chmod(path.c_str(), (st.st_mode & 07777) | exec) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) {
  // Paths are bytes here; replace every byte that is not part of valid UTF-8.
  const std::string& raw = path.native();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Refuse overlong forms, surrogates and values above U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace korvane::installer::win32
