// SPDX-License-Identifier: Apache-2.0
// The portable part of https_get_bytes: the splitting of absolute https URLs
// and the failure texts, shared by every backend so that all refuse the same
// inputs with the same texts (the URL ones before touching the network).
#include <algorithm>
#include <string>
#include <string_view>

#include "win32/https_fetch.hpp"

namespace korvane::installer::win32 {
namespace {

constexpr std::string_view kScheme = "https://";

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<HttpsUrlParts, IoError> split_https_url(std::string_view url) {
  // Case-sensitive on purpose: "HTTPS://" is refused like any other scheme.
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) {
    return std::unexpected(IoError::invalid_input("URL must use https://"));
  }
  const std::string_view rest = url.substr(kScheme.size());

  const auto slash = rest.find('/');
  const std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  HttpsUrlParts parts;
  parts.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

  std::string_view host = authority;
  const auto colon = authority.rfind(':');
  // Split only "host:digits" with a non-empty host. A bracketed IPv6 literal
  // without a port ends in ']' after its last colon, so it stays whole; a bare
  // ":123" has nothing before the colon and is taken whole as the host.
  if (colon != std::string_view::npos && colon > 0 && all_ascii_digits(authority.substr(colon + 1))) {
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty()) return std::unexpected(IoError::invalid_input("Invalid port"));
    std::uint32_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Stop before the accumulator can wrap on a very long digit run.
      if (value > 65535) return std::unexpected(IoError::invalid_input("Invalid port"));
    }
    host = authority.substr(0, colon);
    parts.port = static_cast<std::uint16_t>(value);
  }

  if (host.empty()) return std::unexpected(IoError::invalid_input("Empty host"));
  parts.host = std::string(host);
  return parts;
}

namespace detail {

IoError status_error(long status, std::string_view url) {
  return IoError::other("HTTP " + std::to_string(status) + " downloading " + std::string(url));
}

IoError size_cap_error(std::uint64_t max_bytes, std::string_view url) {
  return IoError::other("Response exceeded max size (" + std::to_string(max_bytes) + " bytes) for " + std::string(url));
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, IoError> https_get_bytes(std::string_view url, std::uint64_t max_bytes) {
  return detail::get_bytes(url, max_bytes, nullptr);
}

std::expected<std::vector<std::uint8_t>, IoError> https_get_bytes(std::string_view url, std::uint64_t max_bytes,
                                                                  TrailingDigest& digest) {
  return detail::get_bytes(url, max_bytes, &digest);
}

}  // namespace korvane::installer::win32
