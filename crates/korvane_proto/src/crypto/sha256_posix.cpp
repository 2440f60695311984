// SPDX-License-Identifier: Apache-2.0
// SHA-256 on OpenSSL's EVP interface, and file reading with POSIX calls.
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "crypto/sha256_backend.hpp"

namespace korvane_proto::crypto::detail {
namespace {

// Implements the hasher on an OpenSSL digest context and reads files in pieces for it. The
// constructor starts the digest, update adds data and finish closes it, after which the hasher
// takes no more input. OpenSSL failures abort the process because these methods have no error
// result, while file errors are returned to the caller.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

struct Fd {
  int fd = -1;
  // A failed open leaves a negative descriptor, which must not be closed.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace
}  // namespace korvane_proto::crypto::detail

namespace korvane_proto::crypto {

using detail::CtxFree;

struct Sha256Hasher::State {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // Checks the context for null first, since allocating it can fail as well as starting it.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The reported length must equal the array's size, so a digest of another length is never
  // returned.
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace korvane_proto::crypto

namespace korvane_proto::crypto::detail {

std::expected<void, ProtoError> read_file_pieces(const std::filesystem::path& path,
                                                 const std::function<void(std::span<const std::uint8_t>)>& piece) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::last_os_error());
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    // The error is captured while the return value is built, before the destructor of file calls
    // close and can change errno.
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) return {};
    // Short reads are passed on as they come. The span points into the reused buffer and is valid
    // only during the call.
    piece(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace korvane_proto::crypto::detail
