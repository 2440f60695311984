// SPDX-License-Identifier: Apache-2.0
// Files that hold key material (seed files, PIN files) under one rule: a
// regular file (a FIFO could hang the tool, a device or folder feed it
// anything), private to its owner (no permission bit for its group or
// others) and owned by the user the tool runs as. Whoever else may write the
// file may choose the key or the PIN; whoever else may read it has them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/secret.hpp>

namespace korvane::signer {

// What the system says of an open file.
struct KeyFileFacts {
  std::string not_regular;            // "a FIFO", "a folder", ...; empty for a regular file
  std::optional<std::uint32_t> mode;  // permission bits (none on Windows)
  std::optional<std::uint32_t> owner;  // owner's user id (none on Windows)
  std::optional<std::uint32_t> user;   // the running user's id
};

// Why a file with `facts` may not hold key material ("not a regular file (a
// FIFO)", "its group or others may access it (mode 0644); make it
// owner-only with chmod 600 {path}", "it belongs to user 1000, not to the
// user running this tool (0)"), or nullopt when it may.
[[nodiscard]] std::optional<std::string> key_file_problem(const KeyFileFacts& facts, std::string_view path);

// The facts of the open descriptor (POSIX) or HANDLE (Windows) `handle`.
[[nodiscard]] KeyFileFacts key_file_facts(std::intptr_t handle);

// The whole content of the key file `path` (at most `max_bytes`), read
// straight into a wiping container. The file is opened without blocking, so
// a FIFO is refused rather than waited on, and checked by key_file_problem
// on what was opened (no gap between the check and the read). Failure:
// "{path}: {problem}", "{path}: {system message}" or "{path}: larger than
// {max_bytes} bytes".
[[nodiscard]] std::expected<korvane_proto::crypto::SecretBytes, std::string> read_key_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// The same check alone, for a reader of its own that reads the file next:
// why `path` may not hold key material, or nullopt when it may or cannot be
// opened at all (the reader then reports that).
[[nodiscard]] std::optional<std::string> key_file_refusal(const std::filesystem::path& path);

}  // namespace korvane::signer
