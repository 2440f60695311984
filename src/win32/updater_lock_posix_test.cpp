// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <korvane_proto/win_sec/lock_file_posix.hpp>

#include "support/posix.hpp"
#include "support/process.hpp"
#include "win32/unique_fd_posix.hpp"
#include "win32/updater_lock.hpp"
#include "win32/updater_lock_detail_posix.hpp"
#include "win32/updater_lock_test_support.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::ChildProcess;
using korvane::testing::ProcessOptions;
using korvane::testing::ScopedEnv;
using korvane::testing::skip_without_root;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using test::ScopedLockName;

// Checks what is particular to the POSIX lock: where its file lives, which environments lead two
// processes to the same file, which folders are refused, and that a descriptor is closed once.
// Most tests take a lock under a fresh ScopedLockName and let a child process or a second acquire
// compete for it. The name is declared before the locks, so its cleanup runs after they are gone.
// The folder test calls open_lock_folder directly on temporary paths instead. This text is what
// display() gives for a time-out.
constexpr const char* kTimeout = "WaitForSingleObject failed: 0x00000102";

TEST(UpdaterLockPosix, LockFileLivesInThePrivatePerUserFolder) {
  const ScopedLockName name("Local\\KorvaneUpdaterLock-");
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  const fs::path dir = korvane_proto::win_sec::lock_file::default_folder();
  EXPECT_EQ(detail::lock_folder_path(), dir.string());
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the folder's place would fail the directory
  // check.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  // 022 covers the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020
  // and fails.
  EXPECT_EQ(st.st_mode & 022, 0u);
  const auto file = UpdaterLock::backing_file(name);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), dir);
  // The backslash of the name shows up as %5c, its hexadecimal character code.
  EXPECT_TRUE(file->filename().string().starts_with("Local%5cKorvaneUpdaterLock-")) << *file;
  EXPECT_TRUE(fs::is_regular_file(*file));
  lock->release();
  // Kept on purpose: unlinking would let two processes lock different files.
  EXPECT_TRUE(fs::exists(*file));
}

// Two processes of one user that agree on the runtime folder, or have none
// and agree on the home, exclude each other, whatever else their
// environments say.
TEST(UpdaterLockPosix, ProcessesOfOneSessionExcludeEachOther) {
  TempDir tmp;
  const fs::path run = tmp / "run", home = tmp / "home";
  for (const fs::path& p : {run, home}) {
    fs::create_directories(p);
    // create_directories leaves the mode to the umask, for example 0775 under umask 002; replacing
    // it gives 0700, as a private folder needs.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  }
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    std::string their_home;
  };
  const Case cases[] = {
      {"one runtime folder", run.string(), (tmp / "their-home").string()},
      {"no runtime folder, one home", std::nullopt, home.string()},
  };
  // Our home stays the same in both cases. In the first the child gets a different one, so only
  // the shared runtime folder can bring the two together.
  const ScopedEnv our_home("HOME", home.string()), no_cache("XDG_CACHE_HOME", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedLockName name;
    ProcessOptions o;
    o.env["XDG_RUNTIME_DIR"] = c.runtime_dir;
    o.env["XDG_CACHE_HOME"] = std::nullopt;
    o.env["HOME"] = c.their_home;
    const fs::path ready = tmp / "ready";
    // Both cases use the same ready file; one left from the first would end the wait before the
    // second holder has the lock.
    fs::remove(ready);
    auto holder = ChildProcess::start(KORVANE_LOCK_HOLDER_EXE, {name, "--ready-file", ready.string()}, o);
    ASSERT_TRUE(holder.has_value()) << holder.error();
    ASSERT_TRUE(korvane::testing::eventually([&] { return fs::exists(ready); })) << "the holder never held the lock";
    // Must be set before the acquire below, which works out the lock folder anew on each call.
    const ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    auto second = UpdaterLock::acquire(name, 0);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), kTimeout);
  }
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
         // Set explicitly because the umask would normally strip write bits from a newly created
         // folder.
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
    // Giving a folder to another user needs root, so only that case is skipped without it.
    if (skip_without_root(c.root_only, c.what)) continue;
    TempDir tmp;
    const fs::path folder = tmp / "korvane";
    c.prepare(folder);
    auto fd = detail::open_lock_folder(folder.string());
    ASSERT_FALSE(fd.has_value());
    // Only the world-writable and foreign folders must give this exact text; for the link and the
    // plain file a refusal of whatever kind is enough.
    if (c.root_only || std::string_view(c.what).starts_with("world")) {
      EXPECT_EQ(fd.error().display(), "Lock folder " + folder.string() + " is not private to the current user");
    }
  }
  // A missing folder is made private; an existing private one is accepted.
  TempDir tmp;
  // Round 0 creates the folder, round 1 finds the one round 0 left.
  for (int round = 0; round < 2; ++round) {
    auto fd = detail::open_lock_folder((tmp / "fresh").string());
    ASSERT_TRUE(fd.has_value()) << fd.error().display();
    // The call hands over a bare descriptor; this owner closes it at the end of each round, even
    // when an assertion below returns early.
    const UniqueFd owned(*fd);
    struct stat st{};
    ASSERT_EQ(::lstat((tmp / "fresh").c_str(), &st), 0);
    // Compares all nine permission bits, so a folder that others can merely read, such as 0755,
    // fails too.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(UpdaterLockPosix, ReleaseClosesTheDescriptorOnlyOnce) {
  const ScopedLockName name;
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value());
  lock->release();
  // New descriptors take the lowest free numbers, the lock's former one among
  // them; a second close by the lock would hit one of these.
  std::vector<int> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(others.back(), 0);
  }
  // The lock already owns nothing, so this returns at once. The move below passes that empty state
  // on, and neither destructor has a descriptor to close.
  lock->release();
  { UpdaterLock gone = std::move(*lock); }
  for (int fd : others) {
    // F_GETFD changes nothing and returns -1 for a number that is no longer open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the released lock";
    ::close(fd);
  }
}

// Unlike a Windows mutex the lock is not recursive: a second acquire of a
// held name in the same process waits like any other.
TEST(UpdaterLockPosix, SecondAcquireInTheSameProcessIsExcluded) {
  const ScopedLockName name;
  auto first = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(first.has_value());
  // A wait of 50 ms rather than 0 covers the time-out that comes after real waiting.
  auto second = UpdaterLock::acquire(name, 50);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), kTimeout);
  first->release();
  // The temporary result gives the lock up again at the end of this statement.
  EXPECT_TRUE(UpdaterLock::acquire(name, 0).has_value());
}

}  // namespace
}  // namespace korvane::installer::win32
