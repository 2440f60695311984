// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/dto/validate.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/text/utf8.hpp>

namespace korvane_proto::dto {
namespace {

constexpr std::size_t kMaxAssetPath = 180;
// Applies after white space is trimmed but before dots and the default port are dropped, so a
// 160-byte input can still give a result within kMaxHostResult.
constexpr std::size_t kMaxHostInput = 160;
constexpr std::size_t kMaxHostResult = 128;
constexpr std::string_view kDefaultGamePort = "25565";  // the game's default server port, dropped
constexpr std::string_view kDefaultPortSuffix = ":25565";

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up pass through unchanged, so folding a UTF-8 string byte by byte cannot damage
// a multi-byte character.
char to_lower(char c) { return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'a' + 'A') : c; }

template <class Allowed>
bool all_bytes_in(std::string_view s, std::size_t min_len, std::size_t max_len, Allowed allowed) {
  if (s.size() < min_len || s.size() > max_len) return false;
  for (char ch : s)
    if (!allowed(static_cast<unsigned char>(ch))) return false;
  return true;
}

// True for an empty view, so callers that need at least one digit check the length themselves.
bool all_digits(std::string_view s) {
  for (char ch : s)
    if (!is_digit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// The code points of well-formed UTF-8 (the caller checked it).
template <class Visit>
void for_each_code_point(std::string_view s, Visit visit) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // Keeps the payload bits of the lead byte: for C3 A9 the length is 2 and the mask 0x1F, giving
    // 3, and the next byte adds 0x29 for (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    visit(cp);
    i += len;
  }
}

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::expected<std::string, ProtoError> refused(std::string_view why) {
  return std::unexpected(ProtoError::InvalidFormat{"server address " + std::string(why)});
}

std::expected<std::string, ProtoError> bounded(std::string result) {
  if (result.size() > kMaxHostResult) return refused("is longer than 128 bytes once normalized");
  return result;
}

}  // namespace

bool validate_cape_id(std::string_view id) noexcept {
  return all_bytes_in(id, 1, 48, [](unsigned char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

bool validate_cosmetic_3d_id(std::string_view id) noexcept {
  return all_bytes_in(id, 1, 64, [](unsigned char c) { return is_lower(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool validate_assets_id(std::string_view id) noexcept {
  return all_bytes_in(id, 1, 64,
                      [](unsigned char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_' || c == '-'; }) &&
         !is_windows_reserved_name(id);
}

bool validate_offline_username(std::string_view name) noexcept {
  return all_bytes_in(name, 3, 16, [](unsigned char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_'; });
}

bool is_windows_reserved_name(std::string_view name) noexcept {
  // The first dot ends the stem, so "con.tar.gz" is judged as "con"; without a dot the whole name
  // is the stem.
  const std::string_view stem = name.substr(0, name.find('.'));
  // Also keeps the copy below within the four bytes of up.
  if (stem.empty() || stem.size() > 4) return false;
  std::array<char, 4> up{};
  for (std::size_t i = 0; i < stem.size(); ++i) up[i] = to_upper(stem[i]);
  const std::string_view s(up.data(), stem.size());
  if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") return true;
  return s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' && s[3] <= '9';
}

bool validate_asset_path(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxAssetPath) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  if (!text::is_valid_utf8(path)) return false;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of multi-byte characters are all >= 0x80, so a byte test finds
    // exactly the ASCII characters refused here.
    if (c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return false;
      default: break;
    }
  }
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // An empty segment comes from two slashes in a row; ".." would climb to the parent directory.
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops trailing spaces and dots from names, so "a." and "a" would name the same file
    // there.
    if (segment.back() == ' ' || segment.back() == '.') return false;
    if (is_windows_reserved_name(segment)) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<std::string, ProtoError> normalize_server_host(std::string_view input) {
  if (!text::is_valid_utf8(input)) return refused("is not valid UTF-8");
  const std::string_view trimmed = crypto::trim_unicode_whitespace(input);
  if (trimmed.empty()) return refused("is empty");
  if (trimmed.size() > kMaxHostInput) return refused("is longer than 160 bytes");

  bool forbidden = false;
  for_each_code_point(trimmed, [&](std::uint32_t cp) {
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp)) forbidden = true;
  });
  if (forbidden) return refused("holds a space or a control character");

  std::string text(trimmed);
  for (char& c : text) c = to_lower(c);
  const std::string_view s = text;

  if (s.front() == '[') {
    const std::size_t close = s.find(']', 1);
    if (close == std::string_view::npos) return refused("has no closing bracket");
    const std::string_view bracketed = s.substr(0, close + 1);
    const std::string_view after = s.substr(close + 1);
    if (after.empty() || after == kDefaultPortSuffix) return bounded(std::string(bracketed));
    if (after.size() >= 2 && after[0] == ':' && all_digits(after.substr(1))) return bounded(std::string(s));
    return refused("has a malformed port after its brackets");
  }

  const std::size_t colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view host = strip_trailing_dots(s.substr(0, colon));
    const std::string_view port = s.substr(colon + 1);
    if (host.empty()) return refused("has an empty host");
    if (port == kDefaultGamePort) return bounded(std::string(host));
    if (port.empty() || !all_digits(port)) return refused("has a malformed port");
    std::string out(host);
    out += ':';
    out += port;
    return bounded(std::move(out));
  }

  const std::string_view host = strip_trailing_dots(s);
  if (host.empty()) return refused("has an empty host");
  return bounded(std::string(host));
}

std::string default_session_server_url() { return std::string(deployment::kSessionServerUrl); }

bool is_allowed_session_server_url(std::string_view url) noexcept {
  // White space goes before slashes, so a URL followed by "/ " passes, and one followed by " /"
  // keeps its space and fails.
  std::string_view s = crypto::trim_unicode_whitespace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const std::string_view official = deployment::kSessionServerUrl;
  if (s.size() != official.size()) return false;
  // The input alone is folded, so the constant must be lower case and carry no trailing slash, or
  // nothing would match.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (to_lower(s[i]) != official[i]) return false;
  return true;
}

}  // namespace korvane_proto::dto
