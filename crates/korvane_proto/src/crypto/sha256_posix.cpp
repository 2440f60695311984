// SHA-256 on OpenSSL's EVP interface.
#include <korvane_proto/crypto/sha256.hpp>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <korvane_proto/crypto/hex.hpp>

namespace korvane_proto::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void update(const void* data, std::size_t n) {
    if (n != 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) std::abort();
  }
  Sha256Digest finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) std::abort();
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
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
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(IoError::last_os_error());
  Hasher h;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  return hex_encode(h.finish());
}

}  // namespace korvane_proto::crypto
