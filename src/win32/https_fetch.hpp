// One blocking HTTPS GET of a whole resource into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {

// The parts of an absolute https URL, split without decoding or normalising.
struct HttpsUrlParts {
  std::string host;         // authority minus a trailing ":digits" port
  std::uint16_t port = 443;
  std::string path;         // from the first '/' after the authority (query and fragment kept), or "/"
  bool operator==(const HttpsUrlParts&) const = default;
};

// Fails (kind InvalidInput) with "URL must use https://", "Invalid port" or
// "Empty host". Portable; used by both backends before any network activity.
[[nodiscard]] std::expected<HttpsUrlParts, IoError> split_https_url(std::string_view url);

// GET `url` (https only) with user agent "KorvaneInstaller/1.0" and returns the
// whole body. Status outside 200-299: "HTTP {status} downloading {url}". A body
// that would pass `max_bytes`: "Response exceeded max size ({max_bytes} bytes)
// for {url}". Connection, TLS and time-out failures are OS-kind errors (Windows)
// or Other errors naming the cause (POSIX). No partial body is ever returned.
// Stateless; safe to call from several threads at once.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> https_get_bytes(std::string_view url,
                                                                               std::uint64_t max_bytes);

}  // namespace korvane::installer::win32
