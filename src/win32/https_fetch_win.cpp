// SPDX-License-Identifier: Apache-2.0
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "korvane_proto/result.hpp"
#include "win32/https_fetch.hpp"
#include "win32/wide.hpp"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace korvane::installer::win32 {

namespace {

// Owns one WinHTTP handle. The three guards below are declared session,
// connection, request, so destruction closes request, connection, session.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  [[nodiscard]] HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

constexpr DWORD kReadChunk = 32768;

// The announced Content-Length, if the response has a well-formed one.
std::optional<std::uint64_t> announced_length(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD len = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &len,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  std::uint64_t value = 0;
  const std::size_t n = len / sizeof(wchar_t);
  if (n == 0 || n > 19) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
  }
  return value;
}

}  // namespace

namespace detail {

std::expected<std::vector<std::uint8_t>, IoError> get_bytes(std::string_view url, std::uint64_t max_bytes,
                                                            TrailingDigest* digest) {
  KV_TRY(const HttpsUrlParts parts, split_https_url(url));

  const std::vector<wchar_t> agent = to_wide_null(detail::kUserAgent);
  const std::vector<wchar_t> host = to_wide_null(parts.host);
  const std::vector<wchar_t> verb = to_wide_null(std::string_view("GET"));
  const std::vector<wchar_t> path = to_wide_null(parts.path);

  InternetHandle session(WinHttpOpen(agent.data(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::unexpected(IoError::last_os_error());

  // Best effort: WinHTTP's own defaults still bound every phase if this fails.
  (void)WinHttpSetTimeouts(session.get(), detail::kResolveTimeoutMs, detail::kConnectTimeoutMs, detail::kSendTimeoutMs,
                           detail::kReceiveTimeoutMs);

  InternetHandle connection(WinHttpConnect(session.get(), host.data(), parts.port, 0));
  if (!connection) return std::unexpected(IoError::last_os_error());

  InternetHandle request(WinHttpOpenRequest(connection.get(), verb.data(), path.data(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return std::unexpected(IoError::last_os_error());

  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return std::unexpected(IoError::last_os_error());
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return std::unexpected(IoError::last_os_error());

  DWORD status = 0;
  DWORD status_len = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_len, WINHTTP_NO_HEADER_INDEX))
    return std::unexpected(IoError::last_os_error());
  if (!detail::is_success_status(static_cast<long>(status))) return std::unexpected(detail::status_error(status, url));

  // The announced length sizes the body once (never beyond the cap) and
  // tells a complete body from a connection that closed early.
  const auto announced = announced_length(request.get());
  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> body;
  // Before `body` goes (or moves out): the digest stops reading it.
  const SettleOnExit settle{digest};
  try {
    chunk.assign(kReadChunk, 0);
    if (announced) body.reserve(static_cast<std::size_t>(std::min(*announced, max_bytes)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
  }
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), chunk.data(), kReadChunk, &got)) return std::unexpected(IoError::last_os_error());
    if (got == 0) {
      // A connection that closes early can look like a normal end of body;
      // a shorter body than announced is a failed download, not a result.
      if (announced && *announced != body.size())
        return std::unexpected(IoError::other("Response truncated (" + std::to_string(body.size()) + " of " +
                                              std::to_string(*announced) + " bytes) for " + std::string(url)));
      return body;
    }
    // Checked before appending, so an oversized body never grows past the cap.
    if (detail::exceeds_cap(body.size(), got, max_bytes)) return std::unexpected(detail::size_cap_error(max_bytes, url));
    try {
      // A body that outgrows what was announced moves: the digest first
      // catches up with the bytes where they are.
      if (digest != nullptr && got > body.capacity() - body.size()) digest->settle();
      body.insert(body.end(), chunk.begin(), chunk.begin() + got);
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError::os(ERROR_NOT_ENOUGH_MEMORY));
    }
    // Digested right behind the body as it grows, while the piece just read
    // is still in cache.
    if (digest != nullptr) digest->append(std::span<const std::uint8_t>(body).last(got));
  }
}

}  // namespace detail

}  // namespace korvane::installer::win32
