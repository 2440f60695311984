// SPDX-License-Identifier: Apache-2.0
// SHA-256 on CNG (BCrypt), and file reading with Win32 calls.
#include <cstdlib>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include "crypto/sha256_backend.hpp"

namespace korvane_proto::crypto::detail {
namespace {

// Implements the hasher on a CNG provider and hash object and reads files in pieces for it. The
// constructor opens both handles, update feeds data and finish takes the digest, after which the
// hash object accepts no more input. CNG failures abort the process because these methods have no
// error result, while file errors are returned. Status values of zero and above count as success.
bool ok(NTSTATUS s) { return s >= 0; }

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value tested
    // for.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace
}  // namespace korvane_proto::crypto::detail

namespace korvane_proto::crypto {

using detail::ok;

struct Sha256Hasher::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash object goes before the provider it was created from. Either handle may still be
    // null if construction stopped early.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (!ok(BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
  // A null object buffer lets CNG manage the hash object's memory.
  if (!ok(BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // The API takes a 32-bit length, so input is fed in pieces of at most 1 GiB. A buffer of 2.5
    // GiB goes in as 1, 1 and 0.5, and the digest is the same as for a single call.
    const ULONG chunk = n > 0x40000000u ? 0x40000000u : static_cast<ULONG>(n);
    if (!ok(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), chunk, 0))) std::abort();
    data += chunk;
    n -= chunk;
  }
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  // CNG requires the length passed here to match the digest size exactly.
  if (!ok(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) std::abort();
  return out;
}

}  // namespace korvane_proto::crypto

namespace korvane_proto::crypto::detail {

std::expected<void, ProtoError> read_file_pieces(const std::filesystem::path& path,
                                                 const std::function<void(std::span<const std::uint8_t>)>& piece) {
  // Sharing read, write and delete lets the open succeed while others hold the file open for
  // writing, and doesn't stop them from renaming or deleting it.
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    DWORD n = 0;
    // The error code is read as the return value is built, before the handle is closed and can
    // replace it.
    if (!ReadFile(file.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return std::unexpected(IoError::last_os_error());
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) return {};
    // The span covers only the bytes just read, and the next read overwrites them.
    piece(std::span(buf.data(), n));
  }
}

}  // namespace korvane_proto::crypto::detail
