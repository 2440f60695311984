// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/dpapi.hpp>

#include <string>

#include "win_sec/dpapi_detail.hpp"

namespace korvane_proto::win_sec {
namespace {

// DATA_BLOB lengths are 32-bit.
constexpr std::uint64_t kMaxBlob = 0xFFFFFFFFull;

// A length of exactly 0xFFFFFFFF still passes; one byte more is refused. Without this check a
// longer length would be cut off when narrowed to 32 bits.
bool too_large(std::span<const std::uint8_t> s) { return static_cast<std::uint64_t>(s.size()) > kMaxBlob; }

ProtoError dpapi_error(const char* text) { return ProtoError(ProtoError::Dpapi{text}); }

}  // namespace

namespace detail {

// Shared by the backends so that the wording stays the same; the code is printed in decimal.
ProtoError protect_failed(std::uint32_t code) {
  return ProtoError(ProtoError::Dpapi{"CryptProtectData failed with Win32 error " + std::to_string(code)});
}

ProtoError unprotect_failed(std::uint32_t code) {
  return ProtoError(ProtoError::Dpapi{"CryptUnprotectData failed with Win32 error " + std::to_string(code)});
}

}  // namespace detail

// The sizes are checked before the inputs are copied: a copy of a buffer
// that cannot be passed on would only cost memory.
std::expected<std::vector<std::uint8_t>, ProtoError> dpapi_protect(std::span<const std::uint8_t> plaintext,
                                                                   std::span<const std::uint8_t> entropy) {
  if (too_large(plaintext)) return std::unexpected(dpapi_error("plaintext too large"));
  // Entropy has its own length field, so it is checked separately and has its own message. Empty
  // plaintext and empty entropy both pass.
  if (too_large(entropy)) return std::unexpected(dpapi_error("entropy too large"));
  return detail::protect_data(plaintext, entropy);
}

std::expected<crypto::SecretBytes, ProtoError> dpapi_unprotect(std::span<const std::uint8_t> ciphertext,
                                                               std::span<const std::uint8_t> entropy) {
  // The backend relies on at least one byte being present, so this test comes first.
  if (ciphertext.empty()) return std::unexpected(dpapi_error("empty dpapi ciphertext"));
  if (too_large(ciphertext)) return std::unexpected(dpapi_error("ciphertext too large"));
  if (too_large(entropy)) return std::unexpected(dpapi_error("entropy too large"));
  // The result is SecretBytes, not a plain vector, because it holds the recovered plaintext.
  return detail::unprotect_data(ciphertext, entropy);
}

}  // namespace korvane_proto::win_sec
