// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/random.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane_proto::crypto {
namespace {

// 0 on success, else the errno of the failing step.
int read_urandom(std::span<std::uint8_t> out) noexcept {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int code = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A signal interrupted the read before any data came, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      code = errno;
      break;
    }
    // End of file is not expected from this device. Treating it as an error keeps the loop from
    // spinning without progress.
    if (n == 0) {
      code = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return code;
}

}  // namespace

std::expected<void, ProtoError> fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  int code = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so each round continues at the first unfilled byte.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A kernel or sandbox without getrandom: the device node serves.
      code = read_urandom(out);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (code == 0) return {};
  // A failed fill leaves zeros, not a partly random buffer that could pass for a full one.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  // Building the message allocates and may throw, which would end the process in a noexcept
  // function. The handler returns the same kind of error without the text.
  try {
    return std::unexpected(ProtoError::Crypto{"csprng failed: " + IoError::os(static_cast<std::uint32_t>(code)).display()});
  } catch (...) {
    return std::unexpected(ProtoError::Crypto{});
  }
}

}  // namespace korvane_proto::crypto
