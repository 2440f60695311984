/*
 * Reads random bytes from the kernel, by system call first and by device file second, and supplies
 * the process id. Both readers loop until the span is full.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "win32/random.hpp"
#include "win32/unique_fd_posix.hpp"

namespace korvane::installer::win32 {

namespace {

bool read_urandom(std::span<std::uint8_t> out) {
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is end of file; retrying it would loop forever. The size check below then
    // reports failure.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == out.size();
}

// getrandom(2), or /dev/urandom where the kernel or a sandbox refuses the call.
bool os_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Refills the whole span from its start, whatever getrandom had already delivered.
      return read_urandom(out);
    }
    // getrandom may deliver fewer bytes than asked, so the next call continues behind them.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Random16 random_16_bytes() { return random_16_bytes_from(os_random_bytes, current_process_id()); }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace korvane::installer::win32
