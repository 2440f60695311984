/*
 * Wraps the calling thread's last Win32 error as an Os error.
 */
#include <windows.h>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

IoError IoError::last_os_error() { return os(static_cast<std::uint32_t>(GetLastError())); }

}  // namespace korvane::installer::win32
