// SPDX-License-Identifier: Apache-2.0
// A file mapped read-only into memory, for large inputs read in place
// (a delta's base) rather than copied into the process's own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include <korvane_proto/error.hpp>

namespace korvane_proto::win_sec {

// Move-only; the mapping (and, on Windows, the file handle) ends with the
// object. Not thread-safe to move or destroy while another thread reads
// bytes(); concurrent reads are fine.
class MappedFile {
 public:
  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file at `path`, mapped read-only. It must be a regular file (a
  // FIFO or device is refused without blocking: ProtoError::Io of kind
  // InvalidInput "not a regular file"; so is a folder on POSIX, while
  // Windows refuses to open one, access denied); an empty file maps to no
  // bytes. Open, size or map failures: ProtoError::Io with the OS code.
  // Windows: the file stays open, sharing read access only, so that nobody
  // writes, truncates or deletes it while it is mapped. POSIX has no such
  // lock: a change by another process shows through, and a file truncated
  // under the mapping raises SIGBUS when a lost page is read (callers map
  // files they own, and check what they read).
  [[nodiscard]] static std::expected<MappedFile, ProtoError> open(const std::filesystem::path& path);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Lets the system drop the pages covering [offset, offset + size) from
  // this process's memory; they are read again from the file when next
  // touched, so bytes() does not change. Advisory: never fails.
  void release(std::size_t offset, std::size_t size) const noexcept;

 private:
  void reset() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  [[maybe_unused]] void* file_ = nullptr;     // Windows: the file handle
  [[maybe_unused]] void* section_ = nullptr;  // Windows: the file mapping object
};

}  // namespace korvane_proto::win_sec
