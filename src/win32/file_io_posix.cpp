// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <korvane_proto/text/utf8.hpp>

#include "win32/file_io.hpp"
#include "win32/memory.hpp"
#include "win32/unique_fd_posix.hpp"

namespace korvane::installer::win32 {

namespace {

// Reserves `size` bytes in `out` and, for large buffers, has the kernel map
// their pages in one call (map_for_writing).
void prepare_for_writing(std::vector<std::uint8_t>& out, std::size_t size) {
  out.reserve(size);
  map_for_writing(out.data(), size);
}

// read() that retries an interrupted call.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, into, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(const std::filesystem::path& path,
                                                                  TrailingDigest* digest) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  // Sized once from the metadata; a file that changes meanwhile is read to
  // its end all the same.
  struct stat st{};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
  std::vector<std::uint8_t> out;
  std::size_t have = 0;
  // Before `out` goes (an error, or a move that may reallocate): the digest
  // reads the bytes in place until it has caught up.
  const SettleOnExit settle{digest};
  try {
    prepare_for_writing(out, expected);
    out.resize(expected);
    std::uint8_t more[65536];
    for (;;) {
      // Into the sized buffer while it has room; past it (the file grew),
      // through a small one, so that the end is found without growing.
      const bool room = have < out.size();
      const std::size_t step = digest != nullptr ? kDigestReadStep : out.size() - have;
      std::uint8_t* into = room ? out.data() + have : more;
      const ssize_t n = read_some(fd.get(), into, room ? std::min(out.size() - have, step) : sizeof more);
      if (n < 0) return std::unexpected(IoError::last_os_error());
      if (n == 0) break;
      if (digest != nullptr) {
        // The sized buffer stays put; the small one is reused at once.
        if (room)
          digest->append({into, static_cast<std::size_t>(n)});
        else
          digest->append_now({into, static_cast<std::size_t>(n)});
      }
      if (!room) out.insert(out.end(), more, more + n);
      have += static_cast<std::size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::os(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(IoError::os(ENOMEM));
  }
  out.resize(have);
  return out;
}

std::expected<void, IoError> read_file_pieces(const std::filesystem::path& path, std::size_t piece_size,
                                              const std::function<void(std::span<const std::uint8_t>)>& consume) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(piece_size == 0 ? 1 : piece_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::os(ENOMEM));
  }
  for (;;) {
    const ssize_t n = read_some(fd.get(), piece.data(), piece.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return {};
    consume(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
  }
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
