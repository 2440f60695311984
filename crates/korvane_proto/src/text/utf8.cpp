// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/text/utf8.hpp>

#include <cstddef>
#include <cstdint>

namespace korvane_proto::text {

std::size_t first_invalid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return i;
    // Keeps the payload bits of the lead byte: for E2 82 AC the mask is 0x0F, leaving 2, and the
    // loop builds 0x20AC.
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Smallest code point for each length; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) noexcept { return first_invalid_utf8(s) == std::string_view::npos; }

bool is_valid_wide(std::wstring_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(s[i]);
    // With two-byte wchar_t a high surrogate needs a low one after it.
    if (sizeof(wchar_t) == 2 && u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size()) return false;
      const auto next = static_cast<std::uint32_t>(s[i + 1]);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++i;
    } else if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace korvane_proto::text
