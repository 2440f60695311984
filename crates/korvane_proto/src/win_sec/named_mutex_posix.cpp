// SPDX-License-Identifier: Apache-2.0
#include <korvane_proto/win_sec/named_mutex.hpp>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <korvane_proto/win_sec/lock_file_posix.hpp>

namespace korvane_proto::win_sec {
namespace {

// The names this process holds: a Windows mutex is owned by its thread and
// is recursive there, so a second acquire on the owning thread only counts.
// Other threads of the process wait on the lock file like other processes.
struct Held {
  std::thread::id owner;
  int fd = -1;
  int count = 0;
};

std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Held, std::less<>>& held() {
  static std::map<std::string, Held, std::less<>> names;
  return names;
}

}  // namespace

std::expected<NamedMutexGuard, ProtoError> NamedMutexGuard::acquire(std::string_view name, std::uint32_t timeout_ms) {
  {
    const std::lock_guard lock(held_mutex());
    if (auto it = held().find(name); it != held().end() && it->second.owner == std::this_thread::get_id()) {
      ++it->second.count;
      return NamedMutexGuard(it->second.fd);
    }
  }
  auto fd = lock_file::acquire(lock_file::default_folder(), name, timeout_ms);
  if (fd) {
    const std::lock_guard lock(held_mutex());
    held().insert_or_assign(std::string(name), Held{std::this_thread::get_id(), *fd, 1});
    return NamedMutexGuard(*fd);
  }
  const lock_file::Failure& f = fd.error();
  switch (f.kind) {
    case lock_file::Failure::Kind::Timeout:
      return std::unexpected(ProtoError(ProtoError::LockTimeout{std::string(name)}));
    case lock_file::Failure::Kind::FolderNotPrivate:
      return std::unexpected(
          ProtoError(IoError::other("lock folder " + f.folder + " is not private to the current user")));
    case lock_file::Failure::Kind::Os:
      break;
  }
  return std::unexpected(ProtoError(lock_file::os_error(f)));
}

void NamedMutexGuard::release() noexcept {
  if (handle_ == kNone) return;
  const int fd = static_cast<int>(handle_);
  handle_ = kNone;
  {
    const std::lock_guard lock(held_mutex());
    for (auto it = held().begin(); it != held().end(); ++it) {
      if (it->second.fd != fd) continue;
      if (--it->second.count > 0) return;
      held().erase(it);
      break;
    }
  }
  lock_file::release(fd);
}

}  // namespace korvane_proto::win_sec
