// SPDX-License-Identifier: Apache-2.0
// The portable part of the shell services.
#include "win32/random.hpp"
#include "win32/shell.hpp"

namespace korvane::installer::win32 {

// random_16_bytes: the OS source, or the clock and process id if it fails.
std::string generate_uuid_v4() { return format_uuid_v4(random_16_bytes()); }

}  // namespace korvane::installer::win32
