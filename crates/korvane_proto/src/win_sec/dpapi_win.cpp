// SPDX-License-Identifier: Apache-2.0
#include <windows.h>
#include <dpapi.h>

#include "win_sec/dpapi_detail.hpp"

namespace korvane_proto::win_sec::detail {
namespace {

// Frees the system's output buffer on every path, zeroing it first when it
// holds plaintext.
class SystemBlob {
 public:
  explicit SystemBlob(bool secret) : secret_(secret) {}
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    if (blob.pbData == nullptr) return;
    if (secret_) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    if (blob.pbData == nullptr) return {};
    return {blob.pbData, blob.cbData};
  }
  DATA_BLOB blob{};

 private:
  bool secret_;
};

// An input blob: count 0 with a null pointer when empty.
DATA_BLOB blob_of(std::span<std::uint8_t> bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ProtoError> protect_data(std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> entropy) {
  // The API takes non-const buffers: hand it copies, the plaintext's in a
  // wiping container.
  crypto::SecretBytes secret = crypto::SecretBytes::copy_of(plaintext);
  std::vector<std::uint8_t> extra(entropy.begin(), entropy.end());
  DATA_BLOB in = blob_of(secret.span());
  DATA_BLOB extra_blob = blob_of(extra);
  SystemBlob out(false);
  // User scope (no CRYPTPROTECT_LOCAL_MACHINE); a protection that would need
  // a prompt fails instead. No entropy: a null pointer, not an empty blob.
  if (!CryptProtectData(&in, nullptr, extra.empty() ? nullptr : &extra_blob, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return std::unexpected(protect_failed(GetLastError()));
  const auto bytes = out.bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<crypto::SecretBytes, ProtoError> unprotect_data(std::span<const std::uint8_t> ciphertext,
                                                              std::span<const std::uint8_t> entropy) {
  std::vector<std::uint8_t> sealed(ciphertext.begin(), ciphertext.end());
  std::vector<std::uint8_t> extra(entropy.begin(), entropy.end());
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB extra_blob = blob_of(extra);
  SystemBlob out(true);
  if (!CryptUnprotectData(&in, nullptr, extra.empty() ? nullptr : &extra_blob, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return std::unexpected(unprotect_failed(GetLastError()));
  return crypto::SecretBytes::copy_of(out.bytes());
}

}  // namespace korvane_proto::win_sec::detail
