// SPDX-License-Identifier: Apache-2.0
// File access of the publisher: whole-file reads, atomic replacement of the
// files a server reads, and exclusive creation of private files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>

namespace korvane::publisher {

// The whole content of the regular file `path`, refused when larger than
// `max_bytes`. Failure: "io error: {path}: {system message} (os error {n})"
// or "{path}: larger than {max_bytes} bytes".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

struct SecretFile {
  korvane_proto::crypto::SecretBytes bytes;
  // Why a regular file may not hold a key (its group or others may access
  // it, another user owns it: signer::key_file_problem); never set for a
  // pipe or standard input, nor on Windows, where a per-user folder's
  // inherited access is owner-only.
  std::optional<std::string> problem;
};

// A small secret (a key seed, at most 4096 bytes) read straight into a wiping
// container, so no unwiped copy of the secret stays behind in memory. `path`
// may be a regular file, a pipe the tool already holds (process
// substitution's /dev/fd/N) or "-" for standard input; anything else (a named
// FIFO, a device) is refused without waiting on it. Failure: "io error:
// {path}: {system message}", "{path}: not a regular file (a FIFO)" or
// "{path}: too large for a key file".
[[nodiscard]] std::expected<SecretFile, std::string> read_secret_file(const std::filesystem::path& path);

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, creating missing parent folders first, so a reader
// (a web server) sees the old file or the new one, never a part. The file is
// made readable by everyone (0644): the tree is public. On failure the
// temporary file is removed and `path` is untouched. Thread-safe for distinct
// paths.
[[nodiscard]] std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> data);

// Creates `path` with owner-only access (0600) and writes `data`; refuses an
// existing path (file, link or folder) instead of replacing it. On a failed
// write the half-written file is removed. Failure: "io error: {path}: {system message}".
[[nodiscard]] std::expected<void, std::string> create_private_file(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> data);

// Like create_private_file but with the usual public mode (0644).
[[nodiscard]] std::expected<void, std::string> create_public_file(const std::filesystem::path& path,
                                                                  std::span<const std::uint8_t> data);

// The lock of a release tree, held by one publish at a time from reading the
// current head to writing the new one: the file ".korvane-publish.lock" in the
// tree (created, with the tree's missing folders, for the holder, and removed
// again on release, as are the folders it created if they stayed empty). The
// system drops the lock of a process that dies; no stale lock stays behind.
class TreeLock {
 public:
  // Waits up to `timeout` for a lock another publish holds, calling `on_wait`
  // (when set) once when it starts waiting. Failure: "another publish into
  // {tree} still holds its lock ({file}) after {n} s; ..." or the file's error.
  [[nodiscard]] static std::expected<TreeLock, std::string> acquire(const std::filesystem::path& tree,
                                                                    std::chrono::milliseconds timeout,
                                                                    const std::function<void()>& on_wait = {});
  TreeLock(TreeLock&& other) noexcept
      : path_(std::move(other.path_)), handle_(other.handle_), created_(std::move(other.created_)) {
    other.handle_ = -1;
  }
  TreeLock& operator=(TreeLock&&) = delete;
  ~TreeLock();

  static constexpr std::string_view kFileName = ".korvane-publish.lock";

 private:
  TreeLock(std::filesystem::path path, std::intptr_t handle, std::vector<std::filesystem::path> created)
      : path_(std::move(path)), handle_(handle), created_(std::move(created)) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;                     // descriptor (POSIX) or HANDLE (Windows); -1: none
  std::vector<std::filesystem::path> created_;    // folders made for the lock, deepest first
};

namespace detail {
// One attempt at the lock file `path`: its handle, nullopt while another
// holds it. Failure: "io error: {path}: {system message}".
[[nodiscard]] std::expected<std::optional<std::intptr_t>, std::string> try_lock_file(
    const std::filesystem::path& path);
// Removes the lock file and releases the lock.
void unlock_file(const std::filesystem::path& path, std::intptr_t handle);

// Renames `tmp` over `target` durably (the rename reaches the disk before
// success); on failure `tmp` is removed and `target` is untouched.
[[nodiscard]] std::expected<void, std::string> replace_with(const std::filesystem::path& tmp,
                                                            const std::filesystem::path& target);

// A file open for reading, closed on destruction. Move-only.
class InputFile {
 public:
  // Refuses what is not a regular file, opened without blocking so that a
  // FIFO is refused rather than waited on. Failure: "io error: {path}:
  // {system message}" or "{path}: not a regular file (a FIFO)".
  [[nodiscard]] static std::expected<InputFile, std::string> open(const std::filesystem::path& path);
  // Also a pipe the process already holds (/dev/fd/N); "-" is standard
  // input (a duplicate of it: closing this leaves standard input open).
  [[nodiscard]] static std::expected<InputFile, std::string> open_stream(const std::filesystem::path& path);
  // For a regular file: why it may not hold a key (signer::key_file_problem).
  [[nodiscard]] std::optional<std::string> key_file_problem() const;
  // One system read call straight into `into`: the bytes it gave, 0 at the
  // end of the file. Failure: "io error: {path}: {system message}".
  [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into);

  InputFile(InputFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) { other.handle_ = -1; }
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

 private:
  InputFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows); -1: none
};

// One system write call: the bytes it took (at most chunk.size()) or the
// system's message.
using WriteSome = std::function<std::expected<std::size_t, std::string>(std::span<const std::uint8_t> chunk)>;

// Calls `write_some` until all of `data` is written. A call that reports
// success but takes no byte (WriteFile can) is a failure, "{path}: the
// system wrote no bytes", not a reason to call again.
[[nodiscard]] std::expected<void, std::string> write_all(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> data,
                                                         const WriteSome& write_some);
}  // namespace detail

}  // namespace korvane::publisher
