#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "win32/unique_fd_posix.hpp"
#include "win32/updater_lock.hpp"
#include "win32/updater_lock_detail_posix.hpp"

namespace korvane::installer::win32 {

namespace {

// The message a timed-out Windows wait produces, so callers see one text on
// every platform.
constexpr const char* kTimeoutText = "WaitForSingleObject failed: 0x00000102";
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file name for a lock name: letters, digits, '-' and '_' stay, every other
// byte becomes "%xx", so distinct names never share a file
// ("Local\KorvaneUpdaterLock" -> "Local%5cKorvaneUpdaterLock.lock").
std::string lock_file_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out + ".lock";
}

}  // namespace

namespace detail {

std::string lock_folder_path() { return "/tmp/korvane-" + std::to_string(::geteuid()); }

// Created 0700 and used only if it is a real folder (no symbolic link) owned
// by this user that nobody else can write to: in /tmp another user could
// otherwise prepare it and hold or swap our lock files.
std::expected<int, IoError> open_lock_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last_os_error());
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(IoError::other("Lock folder " + dir + " is not private to the current user"));
  return fd.release();
}

}  // namespace detail

namespace {

// One non-blocking try for the whole-file write lock on the open file
// description; 1 taken, 0 held by someone else, -1 error (errno set).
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

std::expected<UpdaterLock, IoError> UpdaterLock::acquire(std::string_view name, std::uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  auto opened = detail::open_lock_folder(detail::lock_folder_path());
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd folder(*opened);
  // The file stays after release: deleting it would let a waiter lock an
  // unlinked file while a newcomer locks a fresh one.
  UniqueFd fd(::openat(folder.get(), lock_file_name(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last_os_error());

  // An open-file-description lock belongs to this descriptor alone and the
  // kernel drops it when the holder dies, which is how a crashed holder's lock
  // is taken over. There is no timed wait for it, so poll until the deadline.
  for (;;) {
    const int r = try_lock(fd.get());
    if (r == 1) return UpdaterLock(fd.release());
    if (r < 0) return std::unexpected(IoError::last_os_error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(IoError::other(kTimeoutText));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
  }
}

std::optional<std::filesystem::path> UpdaterLock::backing_file(std::string_view name) {
  return std::filesystem::path(detail::lock_folder_path()) / lock_file_name(name);
}

void UpdaterLock::release() noexcept {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  // Unlock explicitly: a copy of the descriptor in a forked child would
  // otherwise keep the lock alive after our close.
  struct flock fl{};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);
  ::close(fd);
}

}  // namespace korvane::installer::win32
