// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/crypto/secret.hpp>

#include <algorithm>
#include <utility>

#include <sodium.h>

namespace korvane_proto::crypto {

// Wipes memory that held secrets and provides the owning SecretBytes buffer built on that wipe.
// Clearing goes through sodium_memzero, which the compiler may not drop as a dead store.
// SecretBytes wipes on destruction and before it takes over another buffer.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe_string(std::string& s) noexcept {
  // Covers the whole allocation and its terminator, since bytes past size() may remain from an
  // earlier, longer value.
  secure_wipe(s.data(), s.capacity() + 1);
  s.clear();
}

void append_wiping(std::string& s, std::string_view more) {
  // Growth by std::string itself would free the old buffer unwiped. With capacity 15, size 10 and
  // 8 more bytes, the 5 free are too few, so 30 are reserved. The view must not point into s,
  // which is wiped before the append.
  if (s.capacity() - s.size() < more.size()) {
    std::string bigger;
    bigger.reserve(std::max(s.capacity() * 2, s.size() + more.size()));
    bigger.append(s);
    wipe_string(s);
    s = std::move(bigger);
  }
  s.append(more);
}

SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes s(bytes.size());
  std::copy(bytes.begin(), bytes.end(), s.data_.get());
  return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer leaves it null but doesn't touch the size, which has to be reset to match.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  if (data_) secure_wipe({data_.get(), size_});
  data_.reset();
  size_ = 0;
}

}  // namespace korvane_proto::crypto
