#include <korvane_proto/win_sec/lock_file_posix.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

namespace korvane_proto::win_sec::lock_file {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::unexpected<Failure> os_failure(int code) { return std::unexpected(Failure{Failure::Kind::Os, code, {}}); }

// One non-blocking try for the whole-file write lock; 1 taken, 0 held by
// someone else, -1 error (errno set).
int try_lock(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EACCES) ? 0 : -1;
  }
}

}  // namespace

// The runtime folder counts only when it is plainly the user's own; a
// predictable name in a shared folder such as /tmp would let another user
// create it first and so keep every lock of this user from being taken.
std::string default_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    struct stat st{};
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700)
      return std::string(run) + "/korvane";
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return {};
  std::string home(pw.pw_dir);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return (home == "/" ? "" : home) + "/.cache/korvane/locks";
}

// The folder is used only if nobody else could prepare or change it: in /tmp
// another user could otherwise create it first and hold or swap our files.
std::expected<int, Failure> open_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT || dir.empty()) return os_failure(errno);
    // Missing folders above it, from the top down.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
      const std::string part = dir.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link (ELOOP) or a file (ENOTDIR) where the folder should be fails here.
  if (fd < 0) return os_failure(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_failure(e);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return std::unexpected(Failure{Failure::Kind::FolderNotPrivate, 0, dir});
  }
  return fd;
}


std::string file_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr std::size_t kNameMax = 255;
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  out += ".lock";
  if (out.size() <= kNameMax) return out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  return "%sha256-" + crypto::sha256_hex({bytes, name.size()}) + ".lock";
}

std::expected<int, Failure> acquire(const std::string& folder, std::string_view name, std::uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(std::move(dir).error());
  const int fd = ::openat(*dir, file_name(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_error = errno;
  ::close(*dir);
  if (fd < 0) return os_failure(open_error);

  // There is no timed wait for this kind of lock, so poll until the deadline.
  for (;;) {
    const int r = try_lock(fd);
    if (r == 1) return fd;
    if (r < 0) {
      const int e = errno;
      ::close(fd);
      return os_failure(e);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::unexpected(Failure{Failure::Kind::Timeout, 0, {}});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
  }
}

void release(int fd) noexcept {
  // Unlock explicitly: a copy of the descriptor in a forked child would
  // otherwise keep the lock alive after our close.
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
  ::close(fd);
}

}  // namespace korvane_proto::win_sec::lock_file
