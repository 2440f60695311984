// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/files.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace korvane_proto::win_sec {

// Reads whole files in 16 KiB steps into a wiping container, and wipes the stack buffer on success
// and on read errors. Also tells a missing file from other failures and converts paths, whose
// native form is already bytes here.
std::expected<crypto::SecretBytes, ProtoError> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ProtoError(IoError::last_os_error()));
  std::vector<std::uint8_t, crypto::WipingAllocator<std::uint8_t>> content;
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before the wipe and close, as close may change errno.
      const IoError e = IoError::last_os_error();
      crypto::secure_wipe(chunk, sizeof chunk);
      ::close(fd);
      return std::unexpected(ProtoError(e));
    }
    // Zero means end of file; an empty file gives empty content.
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  crypto::secure_wipe(chunk, sizeof chunk);
  ::close(fd);
  return crypto::SecretBytes::copy_of(content);
}

// ENOENT covers a missing file and a missing parent folder.
bool is_not_found(const ProtoError& error) noexcept {
  const auto* io = error.get<ProtoError::Io>();
  return io != nullptr && io->error.kind == IoError::Kind::Os && io->error.code == ENOENT;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace korvane_proto::win_sec
