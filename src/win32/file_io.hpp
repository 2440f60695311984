// SPDX-License-Identifier: Apache-2.0
// Small file-system services with the installer's error value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane_proto/result.hpp"
#include "win32/io_error.hpp"
#include "win32/second_thread.hpp"

namespace korvane::installer::win32 {

// The whole content of `path`, read into a buffer sized from its metadata.
// With `digest`, the content is read in cache-sized steps, each handed to it
// right after it is read (so it may be hashed on a second thread as the reads
// go on); when this returns, the digest has hashed all it was given. Failure:
// the OS error of the open or read; a file too large for memory fails with
// the OS's out-of-memory code.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file_bytes(
    const std::filesystem::path& path, TrailingDigest* digest = nullptr);

// The step of a digesting read_file_bytes.
inline constexpr std::size_t kDigestReadStep = 256u << 10;

// Reads `path` from its start to its end, handing each piece read (1 to
// `piece_size` bytes) to `consume` in order; for data that is processed as it
// arrives instead of being held whole. Failure: the OS error of the open or a
// read (the pieces before it have been consumed).
[[nodiscard]] std::expected<void, IoError> read_file_pieces(
    const std::filesystem::path& path, std::size_t piece_size,
    const std::function<void(std::span<const std::uint8_t>)>& consume);

// Creates `dir` and every missing ancestor; an existing folder is success.
// Failure: the OS error of the first creation that failed (for example a file
// standing where a folder is needed).
[[nodiscard]] std::expected<void, IoError> create_directories(const std::filesystem::path& dir);

// Deletes one file. Failure: the OS error (not found included).
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// A path from UTF-8 text (Windows: converted to UTF-16; POSIX: the bytes as they are).
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// A path as UTF-8 text for messages; what cannot be represented becomes U+FFFD.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvane::installer::win32
