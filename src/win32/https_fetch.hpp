// SPDX-License-Identifier: Apache-2.0
// One blocking HTTPS GET of a whole resource into memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>


#include "win32/io_error.hpp"
#include "win32/second_thread.hpp"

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

// The same, with every byte of the returned body also handed to `digest` as
// it arrives, in order (where it lies in the body, so that it may be hashed
// on a second thread as the download goes on), so that the body's SHA-256 is
// known soon after its last byte is in. When this returns, `digest` has
// hashed all it was given; on failure that is an unspecified prefix of no use.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> https_get_bytes(std::string_view url,
                                                                               std::uint64_t max_bytes,
                                                                               TrailingDigest& digest);

// The contract every backend keeps, in one place: the request settings and
// the failure texts (https_fetch.cpp).
namespace detail {

inline constexpr std::string_view kUserAgent = "KorvaneInstaller/1.0";
// Per-phase time-outs: name resolution, connection (TCP and TLS), sending
// the request, and each wait for response data.
inline constexpr std::uint32_t kResolveTimeoutMs = 15000;
inline constexpr std::uint32_t kConnectTimeoutMs = 15000;
inline constexpr std::uint32_t kSendTimeoutMs = 30000;
inline constexpr std::uint32_t kReceiveTimeoutMs = 60000;

// Only 2xx is a success; any other final status fails.
[[nodiscard]] constexpr bool is_success_status(long status) { return status >= 200 && status <= 299; }
// Whether `more` bytes appended to a body of `have` (never above `max_bytes`)
// would pass the cap; checked before every append.
[[nodiscard]] constexpr bool exceeds_cap(std::uint64_t have, std::uint64_t more, std::uint64_t max_bytes) {
  return more > max_bytes - have;
}

// Kind Other, "HTTP {status} downloading {url}".
[[nodiscard]] IoError status_error(long status, std::string_view url);
// Kind Other, "Response exceeded max size ({max_bytes} bytes) for {url}".
[[nodiscard]] IoError size_cap_error(std::uint64_t max_bytes, std::string_view url);

// The backend's GET behind both forms of https_get_bytes; `digest` may be null.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> get_bytes(
    std::string_view url, std::uint64_t max_bytes, TrailingDigest* digest);

}  // namespace detail

}  // namespace korvane::installer::win32
