// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/mapped_file.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace korvane_proto::win_sec {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() noexcept {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<MappedFile, ProtoError> MappedFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO at the name is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(ProtoError(IoError::last_os_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const IoError e = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(ProtoError(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ProtoError(IoError::invalid_input("not a regular file")));
  }
  MappedFile out;
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX) {
      ::close(fd);
      return std::unexpected(ProtoError(IoError::invalid_input("file too large to map")));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const IoError e = IoError::last_os_error();
      ::close(fd);
      return std::unexpected(ProtoError(e));
    }
    out.data_ = static_cast<const std::uint8_t*>(p);
    out.size_ = size;
  }
  ::close(fd);  // the mapping keeps the file
  return out;
}

void MappedFile::release(std::size_t offset, std::size_t size) const noexcept {
  if (data_ == nullptr || offset >= size_) return;
  if (size > size_ - offset) size = size_ - offset;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t start = offset / page * page;
  // Private, never written: dropped pages read back from the file unchanged.
  (void)::madvise(const_cast<std::uint8_t*>(data_) + start, offset + size - start, MADV_DONTNEED);
}

}  // namespace korvane_proto::win_sec
