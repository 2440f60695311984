#include <cerrno>
#include <cstring>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

IoError IoError::last_os_error() { return os(static_cast<std::uint32_t>(errno)); }

std::string system_error_message(std::uint32_t code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(static_cast<int>(code), buf, sizeof buf));
}

}  // namespace korvane::installer::win32
