// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/error.hpp>

#include <cerrno>
#include <cstring>

namespace korvane_proto {

std::string system_error_text(std::uint32_t code) {
  char buf[256] = {};
  // GNU strerror_r may return a static string instead of filling buf.
  const auto* text = [&](auto r) -> const char* {
    if constexpr (std::is_same_v<decltype(r), char*>) return r;
    else return r == 0 ? buf : "Unknown error";
  }(strerror_r(static_cast<int>(code), buf, sizeof buf));
  return text;
}

IoError IoError::last_os_error() { return os(static_cast<std::uint32_t>(errno)); }

}  // namespace korvane_proto
