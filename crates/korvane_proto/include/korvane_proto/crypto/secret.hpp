// SPDX-License-Identifier: Apache-2.0
// A container for secret bytes (seeds, private keys, tokens): move-only, its
// bytes are overwritten with zeros (sodium_memzero) when released, and its text
// form is "[REDACTED]". Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace korvane_proto::crypto {

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; the caller still wipes its own copy.
  [[nodiscard]] static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }

  // Wipes and frees now; the container is empty afterwards.
  void clear() noexcept;

  // Always "[REDACTED]".
  [[nodiscard]] std::string debug_string() const { return "[REDACTED]"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "[REDACTED]"; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;
// The same for raw memory (text buffers).
void secure_wipe(void* data, std::size_t size) noexcept;

// An allocator that wipes every block before giving it back, so that a
// growing container leaves no copy of its old contents in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// A secret text (tokens, key texts, decrypted records): every buffer it ever
// used, the in-object small-string buffer included, is wiped when released.
// Move-only; its text form is "[REDACTED]". Not thread-safe: one owner at a time.
class SecretString {
 public:
  using Storage = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecretString() noexcept = default;
  explicit SecretString(std::string_view text) : s_(text.begin(), text.end()) {}
  SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) { other.clear(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      s_ = std::move(other.s_);
      other.clear();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { clear(); }

  // An explicit copy (a second secret owner).
  [[nodiscard]] SecretString clone() const { return SecretString(view()); }

  [[nodiscard]] std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
  }
  [[nodiscard]] std::size_t size() const noexcept { return s_.size(); }
  [[nodiscard]] bool empty() const noexcept { return s_.empty(); }
  // For writers that build the text in place (the JSON writer).
  [[nodiscard]] Storage& storage() noexcept { return s_; }

  // Wipes the whole buffer and empties the text.
  void clear() noexcept {
    secure_wipe(s_.data(), s_.capacity() + 1);
    s_.clear();
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
  [[nodiscard]] std::string debug_string() const { return "[REDACTED]"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << "[REDACTED]"; }

 private:
  Storage s_;
};

// Wipes the buffer of an ordinary string that held a secret, then empties it.
void wipe_string(std::string& s) noexcept;

// Appends `more` to `s`; when the text has to move to a larger buffer, the
// old one is wiped before it is freed (an ordinary string that is filled
// piece by piece with a secret, such as a file being read).
void append_wiping(std::string& s, std::string_view more);

}  // namespace korvane_proto::crypto
