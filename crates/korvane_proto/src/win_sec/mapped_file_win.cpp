// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/mapped_file.hpp>

#include <windows.h>

#include <cstdint>
#include <utility>

#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {

// Maps a whole file read-only on Windows and owns the file handle, the section and the view as one
// unit. open fills an object step by step, so a failure part way lets the destructor free what was
// already taken. Moves leave the source null and zero, which keeps each handle and view with a
// single owner. Destructor and move assignment share reset for the teardown, while release only
// trims the working set and leaves the mapping usable.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      file_(std::exchange(other.file_, nullptr)),
      section_(std::exchange(other.section_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // On self-assignment, reset would destroy the mapping before it could be taken over.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    file_ = std::exchange(other.file_, nullptr);
    section_ = std::exchange(other.section_, nullptr);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() noexcept {
  // Each member is tested by itself, because open can fail with only the file handle set, or with
  // file and section but no view.
  if (data_ != nullptr) UnmapViewOfFile(data_);
  if (section_ != nullptr) CloseHandle(section_);
  if (file_ != nullptr) CloseHandle(file_);
  data_ = nullptr;
  size_ = 0;
  section_ = nullptr;
  file_ = nullptr;
}

std::expected<MappedFile, ProtoError> MappedFile::open(const std::filesystem::path& path) {
  // Read sharing only: while mapped, nobody may write, truncate or delete it.
  HANDLE h = CreateFileW(to_wide_null(path).data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ProtoError(IoError::last_os_error()));
  MappedFile out;
  // From here on out owns the handle, so the returns below need no CloseHandle.
  out.file_ = h;
  if (GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(ProtoError(IoError::invalid_input("not a regular file")));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return std::unexpected(ProtoError(IoError::last_os_error()));
  // Windows refuses to map an empty file, so this succeeds with no view and size 0; the file
  // handle stays open and keeps its sharing limits.
  if (size.QuadPart == 0) return out;
  // Matters where size_t has 32 bits: the cast below would turn 5 GiB into 1 GiB.
  if (static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX)
    return std::unexpected(ProtoError(IoError::invalid_input("file too large to map")));
  out.section_ = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (out.section_ == nullptr) return std::unexpected(ProtoError(IoError::last_os_error()));
  void* view = MapViewOfFile(out.section_, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return std::unexpected(ProtoError(IoError::last_os_error()));
  out.data_ = static_cast<const std::uint8_t*>(view);
  out.size_ = static_cast<std::size_t>(size.QuadPart);
  return out;
}

void MappedFile::release(std::size_t offset, std::size_t size) const noexcept {
  if (data_ == nullptr || offset >= size_) return;
  // Subtracting cannot wrap, since offset < size_ here: with 70000 bytes mapped, offset 65536 and
  // size 1 MiB give 4464.
  if (size > size_ - offset) size = size_ - offset;
  // Unlocking pages that are not locked takes them out of the working set
  // (and fails with ERROR_NOT_LOCKED, which is the expected answer here).
  (void)VirtualUnlock(const_cast<std::uint8_t*>(data_) + offset, size);
}

}  // namespace korvane_proto::win_sec
