// SHA-256 on CNG (BCrypt).
#include <korvane_proto/crypto/sha256.hpp>

#include <cstdlib>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <korvane_proto/crypto/hex.hpp>

namespace korvane_proto::crypto {
namespace {

bool ok(NTSTATUS s) { return s >= 0; }

class Hasher {
 public:
  Hasher() {
    if (!ok(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    // A null object buffer lets CNG manage the hash object's memory.
    if (!ok(BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0))) std::abort();
  }
  ~Hasher() {
    if (hash_) BCryptDestroyHash(hash_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
      if (!ok(BCryptHashData(hash_, const_cast<PUCHAR>(data), chunk, 0))) std::abort();
      data += chunk;
      n -= chunk;
    }
  }
  Sha256Digest finish() {
    Sha256Digest out{};
    if (!ok(BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0))) std::abort();
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) noexcept {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256_bytes(bytes)); }

std::expected<std::string, ProtoError> sha256_file(const std::filesystem::path& path) {
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  Hasher h;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    h.update(buf.data(), n);
  }
  return hex_encode(h.finish());
}

}  // namespace korvane_proto::crypto
