// SPDX-License-Identifier: Apache-2.0
// Unicode well-formedness checks shared by the library and the programs built on it. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane_proto::text {

// True if `s` is well-formed UTF-8: shortest forms only, no surrogate code
// points (U+D800..U+DFFF), nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// The byte index where the first ill-formed sequence starts, or
// std::string_view::npos when `s` is well-formed.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view s) noexcept;

// True if wide text is well-formed: where wchar_t has 16 bits (Windows) UTF-16
// with surrogates only in high-low pairs, elsewhere UTF-32 without surrogate
// code points and nothing above U+10FFFF. Picks the check for a path's native
// form (file names that are not valid Unicode).
[[nodiscard]] bool is_valid_wide(std::wstring_view s) noexcept;

}  // namespace korvane_proto::text
