// SPDX-License-Identifier: Apache-2.0
// Windows named-mutex specifics: the installer's real lock name, per-thread
// ownership and recursion, abandonment, and names the kernel refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "win32/updater_lock.hpp"
#include "win32/wide.hpp"
#include "support/process.hpp"

namespace korvane::installer::win32 {
namespace {

using korvane::testing::ChildProcess;

constexpr const char* kTimeout = "WaitForSingleObject failed: 0x00000102";
constexpr const char* kInstallerLock = "Local\\KorvaneUpdaterLock";

std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvaneWinTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// A lock holder for `name` whose output the test reads.
ChildProcess start_holder(const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{name};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child =
      ChildProcess::start(korvane::testing::host_path(KORVANE_LOCK_HOLDER_EXE), args, {.capture_output = true});
  if (!child) throw std::runtime_error("cannot start the lock holder: " + child.error());
  return std::move(*child);
}

// Exit code of a holder that only tries the lock (no wait) and lets it go again.
int try_in_other_process(const std::string& name) {
  auto child = start_holder(name, {"--wait-ms", "0", "--hold-ms", "0"});
  const int code = child.wait();
  if (code == 1) {
    EXPECT_NE(child.output().find(kTimeout), std::string::npos) << child.output();
  }
  return code;
}

// The result of an acquire with time-out 0 on a thread of its own.
std::string try_on_other_thread(const std::string& name) {
  std::string result;
  std::thread([&] {
    auto lock = UpdaterLock::acquire(name, 0);
    result = lock ? "acquired" : lock.error().display();
  }).join();
  return result;
}

void expect_timeout(const std::expected<UpdaterLock, IoError>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Other);
  EXPECT_EQ(r.error().display(), kTimeout);
}

TEST(UpdaterLockWin, InstallerLockNameExcludesAnotherProcessUntilReleased) {
  auto lock = UpdaterLock::acquire(kInstallerLock, 30000);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_EQ(try_in_other_process(kInstallerLock), 1);
  lock->release();
  EXPECT_EQ(try_in_other_process(kInstallerLock), 0);
}

TEST(UpdaterLockWin, SecondProcessWaitsAndGetsTheLockOnRelease) {
  const std::string name = unique_name();
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  auto waiter = start_holder(name, {"--wait-ms", "30000", "--hold-ms", "0"});
  // Give it time to reach its wait; it must not get past it while we hold the lock.
  Sleep(300);
  EXPECT_TRUE(waiter.running());
  EXPECT_EQ(waiter.output().find("locked"), std::string::npos);
  lock->release();
  EXPECT_TRUE(waiter.wait_for_output("locked")) << waiter.output();
  EXPECT_EQ(waiter.wait(), 0);
}

TEST(UpdaterLockWin, LiveHolderTimesWaitersOutAndAKilledOneIsTakenOver) {
  const std::string name = unique_name();
  auto holder = start_holder(name);
  ASSERT_TRUE(holder.wait_for_output("locked")) << holder.output();
  expect_timeout(UpdaterLock::acquire(name, 0));
  expect_timeout(UpdaterLock::acquire(name, 250));
  EXPECT_TRUE(holder.running());
  holder.kill();
  auto lock = UpdaterLock::acquire(name, 10000);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  // Owned now, not merely signalled: others are excluded until we release.
  EXPECT_EQ(try_on_other_thread(name), kTimeout);
  lock->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

TEST(UpdaterLockWin, OwnershipIsPerThreadAndRecursiveWithinOneThread) {
  const std::string name = unique_name();
  auto outer = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(try_on_other_thread(name), kTimeout);
  {
    auto inner = UpdaterLock::acquire(name, 0);  // same thread: succeeds at once
    ASSERT_TRUE(inner.has_value()) << inner.error().display();
    inner->release();
  }  // destroying the released `inner` must not release a second time
  EXPECT_EQ(try_on_other_thread(name), kTimeout);
  outer->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

TEST(UpdaterLockWin, NameOfAnotherKindOfObjectIsAnOsError) {
  const std::string name = unique_name();
  const std::vector<wchar_t> wname = to_wide_null(name);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, wname.data());
  ASSERT_NE(event, nullptr);
  auto r = UpdaterLock::acquire(name, 0);
  CloseHandle(event);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace korvane::installer::win32
