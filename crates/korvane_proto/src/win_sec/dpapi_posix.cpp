// SPDX-License-Identifier: Apache-2.0
// User-bound protection without DPAPI: XChaCha20-Poly1305 under a per-user
// key file (format and rules in dpapi.hpp).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sodium.h>

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/random.hpp>

#include "win_sec/dpapi_detail.hpp"

namespace korvane_proto::win_sec::detail {
namespace {

constexpr std::uint8_t kFormatVersion = 0x01;
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;
constexpr const char* kKeyName = "protect.key";

// Windows codes standing for the causes here.
constexpr std::uint32_t kAccessDenied = 5;    // ERROR_ACCESS_DENIED
constexpr std::uint32_t kPathNotFound = 3;    // ERROR_PATH_NOT_FOUND
constexpr std::uint32_t kNotEnoughMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr std::uint32_t kWriteProtect = 19;   // ERROR_WRITE_PROTECT
constexpr std::uint32_t kDiskFull = 112;      // ERROR_DISK_FULL
constexpr std::uint32_t kIoDevice = 1117;     // ERROR_IO_DEVICE
constexpr std::uint32_t kInternal = 1359;     // ERROR_INTERNAL_ERROR
constexpr std::uint32_t kInvalidData = 13;    // ERROR_INVALID_DATA

std::uint32_t windows_code(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link where the key file should be
      return kAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return kPathNotFound;
    case ENOMEM:
      return kNotEnoughMemory;
    case EROFS:
      return kWriteProtect;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EIO:
      return kIoDevice;
    default:
      return kInternal;
  }
}

void ensure_sodium() noexcept {
  static const int init = sodium_init();
  (void)init;
}

// Closes a descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// mkdir -p with mode 0700 for every folder made.
int make_folders(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  if (errno == EEXIST) return 0;  // a non-folder there fails when it is opened
  if (errno != ENOENT || !dir.has_relative_path() || dir.parent_path() == dir) return errno;
  if (int e = make_folders(dir.parent_path()); e != 0) return e;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Why a key could not be had: the errno of the failing call, or a refusal.
struct KeyFailure {
  bool refused = false;
  int err = 0;
  [[nodiscard]] std::uint32_t code() const { return refused ? kAccessDenied : windows_code(err); }
};

// The key folder, opened, if it is a folder of this user that nobody else can
// write to (others could otherwise delete the key or plant one of theirs).
std::expected<Fd, KeyFailure> open_key_folder(const std::filesystem::path& dir, bool create) {
  if (create) {
    if (int e = make_folders(dir); e != 0) return std::unexpected(KeyFailure{false, e});
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(KeyFailure{false, errno});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(KeyFailure{false, errno});
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(KeyFailure{true, 0});
  return fd;
}

bool read_exactly(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The existing key, or ENOENT when there is none yet.
std::expected<crypto::SecretBytes, KeyFailure> read_key(int dir) {
  Fd fd(::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(KeyFailure{errno == ELOOP, errno});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(KeyFailure{false, errno});
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize))
    return std::unexpected(KeyFailure{true, 0});
  crypto::SecretBytes key(kKeySize);
  std::uint8_t extra = 0;
  if (!read_exactly(fd.get(), key.span())) return std::unexpected(KeyFailure{true, 0});
  // A file that grew after the size check is not a key either.
  if (::read(fd.get(), &extra, 1) != 0) return std::unexpected(KeyFailure{true, 0});
  return key;
}

// A new random key, published under its final name only when whole and only
// if no key is there yet (link(2) never replaces): a concurrent first use
// then reads the key that won.
std::expected<void, KeyFailure> create_key(int dir) {
  crypto::SecretBytes key(kKeySize);
  if (!crypto::fill_random(key.span())) return std::unexpected(KeyFailure{false, 0});
  std::array<std::uint8_t, 4> salt{};
  if (!crypto::fill_random(salt)) return std::unexpected(KeyFailure{false, 0});
  const std::string temp = ".protect.key." + std::to_string(::getpid()) + "." + crypto::hex_encode(salt) + ".tmp";

  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(KeyFailure{false, errno});
  int err = 0;
  std::span<const std::uint8_t> rest = key.span();
  while (err == 0 && !rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else rest = rest.subspan(static_cast<std::size_t>(n));
  }
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 && ::linkat(dir, temp.c_str(), dir, kKeyName, 0) != 0 && errno != EEXIST) err = errno;
  (void)::unlinkat(dir, temp.c_str(), 0);
  if (err != 0) return std::unexpected(KeyFailure{false, err});
  (void)::fsync(dir);
  return {};
}

std::expected<crypto::SecretBytes, KeyFailure> load_key(bool create) {
  const auto path = protect_key_path();
  if (!path) return std::unexpected(KeyFailure{false, ENOENT});
  auto dir = open_key_folder(path->parent_path(), create);
  if (!dir) return std::unexpected(dir.error());
  auto key = read_key(dir->get());
  if (key || !create || key.error().refused || key.error().err != ENOENT) return key;
  if (auto made = create_key(dir->get()); !made) return std::unexpected(made.error());
  return read_key(dir->get());
}

// The associated data: the format byte, then the entropy.
std::vector<std::uint8_t> associated_data(std::span<const std::uint8_t> entropy) {
  std::vector<std::uint8_t> ad;
  ad.reserve(1 + entropy.size());
  ad.push_back(kFormatVersion);
  ad.insert(ad.end(), entropy.begin(), entropy.end());
  return ad;
}

}  // namespace

std::optional<std::filesystem::path> protect_key_path() {
  std::filesystem::path config;
  // Relative XDG values are to be ignored.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') {
    config = v;
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  return config / "korvane" / kKeyName;
}

std::expected<std::vector<std::uint8_t>, ProtoError> protect_data(std::span<const std::uint8_t> plaintext,
                                                                  std::span<const std::uint8_t> entropy) {
  ensure_sodium();
  auto key = load_key(true);
  if (!key) return std::unexpected(protect_failed(key.error().code()));

  std::vector<std::uint8_t> blob(kOverhead + plaintext.size());
  blob[0] = kFormatVersion;
  const std::span<std::uint8_t> nonce(blob.data() + 1, kNonceSize);
  if (!crypto::fill_random(nonce)) return std::unexpected(protect_failed(kInternal));
  const std::vector<std::uint8_t> ad = associated_data(entropy);
  unsigned long long sealed = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + kNonceSize, &sealed, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, nonce.data(), key->data());
  blob.resize(1 + kNonceSize + static_cast<std::size_t>(sealed));
  return blob;
}

std::expected<crypto::SecretBytes, ProtoError> unprotect_data(std::span<const std::uint8_t> ciphertext,
                                                              std::span<const std::uint8_t> entropy) {
  // Every reason a blob cannot be opened reads as Windows' invalid data.
  if (ciphertext.size() < kOverhead || ciphertext[0] != kFormatVersion)
    return std::unexpected(unprotect_failed(kInvalidData));
  ensure_sodium();
  auto key = load_key(false);
  if (!key) return std::unexpected(unprotect_failed(kInvalidData));

  const std::span<const std::uint8_t> nonce = ciphertext.subspan(1, kNonceSize);
  const std::span<const std::uint8_t> sealed = ciphertext.subspan(1 + kNonceSize);
  crypto::SecretBytes plain(sealed.size() - kTagSize);
  const std::vector<std::uint8_t> ad = associated_data(entropy);
  unsigned long long opened = 0;
  // libsodium writes no plaintext unless the tag verifies.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &opened, nullptr, sealed.data(), sealed.size(),
                                                 ad.data(), ad.size(), nonce.data(), key->data()) != 0)
    return std::unexpected(unprotect_failed(kInvalidData));
  return plain;
}

}  // namespace korvane_proto::win_sec::detail
