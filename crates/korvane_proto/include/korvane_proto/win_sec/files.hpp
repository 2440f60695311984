// SPDX-License-Identifier: Apache-2.0
// Reading whole files, and paths as UTF-8 text, on both backends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

// The whole content of the file at `path`, in a container that wipes itself
// (the file may hold a secret; partial reads are wiped too). Failure:
// ProtoError::Io with the OS code of the open or read that failed; tell a
// missing file from other failures with is_not_found. Thread-safe.
[[nodiscard]] std::expected<crypto::SecretBytes, ProtoError> read_file_bytes(const std::filesystem::path& path);

// True when `error` is an OS error saying that the file or one of its folders
// does not exist (Windows ERROR_FILE_NOT_FOUND 2 / ERROR_PATH_NOT_FOUND 3;
// POSIX ENOENT). A refused access, a folder at the name, a failed read or any
// other error is not "not found".
[[nodiscard]] bool is_not_found(const ProtoError& error) noexcept;

// A path from UTF-8 text: Windows converts it to UTF-16 (ill-formed bytes
// become U+FFFD, an interior NUL ends the name); POSIX takes the bytes as
// they are. Never fails.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text for output and messages: POSIX gives its bytes as
// they are, Windows converts and shows unpaired surrogates as U+FFFD.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace korvane_proto::win_sec
