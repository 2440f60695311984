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

}  // namespace korvane_proto::crypto
