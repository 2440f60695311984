// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/lock_file_posix.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

namespace korvane_proto::win_sec::lock_file {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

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

IoError os_error(const Failure& failure) {
  IoError e = IoError::os(static_cast<std::uint32_t>(failure.code));
  e.message = (failure.folder.empty()
                   ? std::string("no lock folder (XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME and the password database name none)")
                   : "lock folder " + failure.folder) +
              ": " + e.message;
  return e;
}

namespace {

// Of the effective user, and nobody else can write to it.
bool own_unshared(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A real folder (not a link) that is own_unshared.
bool own_unshared_folder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && own_unshared(st);
}

// `base` without trailing slashes ("" for the root), or nothing when it is
// unset or not an absolute path (relative XDG paths are to be ignored).
std::optional<std::string> absolute_base(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string base(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Whether `base` + `below` ("/korvane/locks") can be the lock folder: the
// nearest folder at or above `base` that exists, and every folder below it
// on the way that exists, is the user's own and not writable by others.
bool usable_below(const std::string& base, const std::string& below) {
  std::string top = base;
  struct stat st{};
  while (!top.empty() && ::lstat(top.c_str(), &st) != 0) top.erase(top.rfind('/'));
  if (!own_unshared_folder(top.empty() ? "/" : top)) return false;
  const std::string full = base + below;
  for (std::size_t slash = full.find('/', top.size() + 1);; slash = full.find('/', slash + 1)) {
    const std::string part = full.substr(0, slash);
    if (::lstat(part.c_str(), &st) != 0) return true;  // the rest is made, 0700, by open_folder
    if (!own_unshared_folder(part)) return false;
    if (slash == std::string::npos) return true;
  }
}

std::optional<std::string> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found == nullptr) return std::nullopt;
  return absolute_base(pw.pw_dir);
}

}  // namespace

// The runtime folder counts only when it is plainly the user's own; a
// predictable name in a shared folder such as /tmp would let another user
// create it first and so keep every lock of this user from being taken. The
// cache folders are checked likewise, all the way down.
std::string default_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    struct stat st{};
    if (::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700)
      return std::string(run) + "/korvane";
  }
  std::string last;
  const auto candidate = [&](std::optional<std::string> base, const char* below) {
    if (!base) return false;
    last = *base + below;
    return usable_below(*base, below);
  };
  (void)(candidate(absolute_base(std::getenv("XDG_CACHE_HOME")), "/korvane/locks") ||
         candidate(absolute_base(std::getenv("HOME")), "/.cache/korvane/locks") ||
         candidate(password_database_home(), "/.cache/korvane/locks"));
  return last;
}

// The folder is used only if nobody else could prepare or change it: in /tmp
// another user could otherwise create it first and hold or swap our files.
std::expected<int, Failure> open_folder(const std::string& dir) {
  const auto failure = [&](int code) { return std::unexpected(Failure{Failure::Kind::Os, code, dir}); };
  if (dir.empty()) return failure(ENOENT);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return failure(errno);
    // Missing folders above it, from the top down.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
      const std::string part = dir.substr(0, slash);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link (ELOOP) or a file (ENOTDIR) where the folder should be fails here.
  if (fd < 0) return failure(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return failure(e);
  }
  if (!own_unshared(st)) {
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
  if (fd < 0) return std::unexpected(Failure{Failure::Kind::Os, open_error, folder});

  // There is no timed wait for this kind of lock, so poll until the deadline.
  for (;;) {
    const int r = try_lock(fd);
    if (r == 1) return fd;
    if (r < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(Failure{Failure::Kind::Os, e, folder});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::close(fd);
      return std::unexpected(Failure{Failure::Kind::Timeout, 0, folder});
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
