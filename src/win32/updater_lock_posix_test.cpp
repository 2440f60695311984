#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "win32/updater_lock.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;

constexpr const char* kTimeout = "WaitForSingleObject failed: 0x00000102";

std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvanePosixTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// Points XDG_RUNTIME_DIR somewhere else for one test.
class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value) ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScopedRuntimeDir() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(UpdaterLockPosix, LockFileLivesInAPrivateRuntimeFolder) {
  TempDir tmp;
  ScopedRuntimeDir env(tmp.path().string());
  auto lock = UpdaterLock::acquire("Local\\KorvaneUpdaterLock", 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  struct stat st{};
  ASSERT_EQ(::lstat((tmp / "korvane").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_regular_file(tmp / "korvane" / "Local%5cKorvaneUpdaterLock.lock"));
  lock->release();
  // Kept on purpose: unlinking would let two processes lock different files.
  EXPECT_TRUE(fs::exists(tmp / "korvane" / "Local%5cKorvaneUpdaterLock.lock"));
}

TEST(UpdaterLockPosix, WithoutRuntimeFolderUsesPerUserFolderInTmp) {
  ScopedRuntimeDir env(std::nullopt);
  const std::string name = unique_name();
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  const fs::path dir = "/tmp/korvane-" + std::to_string(::geteuid());
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
  lock->release();
}

TEST(UpdaterLockPosix, RefusesALockFolderOthersCouldTamperWith) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& folder);
    bool root_only;
  };
  const Case cases[] = {
      {"world-writable folder",
       [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::all);
       },
       false},
      {"symbolic link to a private folder",
       [](const fs::path& f) {
         fs::create_directory(f.string() + "-real");
         fs::permissions(f.string() + "-real", fs::perms::owner_all);
         fs::create_directory_symlink(f.string() + "-real", f);
       },
       false},
      {"a file instead of a folder", [](const fs::path& f) { write_file(f, "x"); }, false},
      {"folder of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         fs::permissions(f, fs::perms::owner_all);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && ::geteuid() != 0) {
      std::cout << "[   INFO   ] skipped (needs root to chown): " << c.what << "\n";
      continue;
    }
    TempDir tmp;
    c.prepare(tmp / "korvane");
    ScopedRuntimeDir env(tmp.path().string());
    auto lock = UpdaterLock::acquire(unique_name(), 0);
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().display(), kTimeout);
  }
}

TEST(UpdaterLockPosix, ReleaseClosesTheDescriptorOnlyOnce) {
  auto lock = UpdaterLock::acquire(unique_name(), 0);
  ASSERT_TRUE(lock.has_value());
  lock->release();
  // New descriptors take the lowest free numbers, the lock's former one among
  // them; a second close by the lock would hit one of these.
  std::vector<int> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(others.back(), 0);
  }
  lock->release();
  { UpdaterLock gone = std::move(*lock); }
  for (int fd : others) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the released lock";
    ::close(fd);
  }
}

// Unlike a Windows mutex the lock is not recursive: a second acquire of a
// held name in the same process waits like any other.
TEST(UpdaterLockPosix, SecondAcquireInTheSameProcessIsExcluded) {
  const std::string name = unique_name();
  auto first = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(first.has_value());
  auto second = UpdaterLock::acquire(name, 50);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), kTimeout);
  first->release();
  EXPECT_TRUE(UpdaterLock::acquire(name, 0).has_value());
}

}  // namespace
}  // namespace korvane::installer::win32
