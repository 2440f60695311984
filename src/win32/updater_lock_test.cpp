// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/process.hpp"
#include "win32/updater_lock.hpp"
#include "win32/updater_lock_test_support.hpp"

#ifndef KORVANE_LOCK_HOLDER_EXE
#error "KORVANE_LOCK_HOLDER_EXE must name the lock holder helper (testing/CMakeLists.txt)"
#endif

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::ChildProcess;
using korvane::testing::eventually;
using korvane::testing::run_process;
using korvane::testing::TempDir;
using test::ScopedLockName;

// Checks the lock's behaviour that holds on every platform, mostly by having a helper program
// compete for the same name. free_for_others runs the helper for a single try, while start_holder
// keeps one alive that already has the lock. The question has to go to another process, because a
// Windows mutex is recursive and a second acquire on the owning thread would succeed. Each test
// makes its own names, so tests do not block one another. This text is the time-out message
// expected on all platforms.
constexpr const char* kTimeout = "WaitForSingleObject failed: 0x00000102";
const fs::path kHolder = KORVANE_LOCK_HOLDER_EXE;

// Whether another process could take the lock right now (it takes and
// releases it at once).
bool free_for_others(const std::string& name) {
  // With no wait and no hold the helper ends at once: exit code 0 means it got the lock, 1 that it
  // did not.
  auto r = run_process(kHolder, {name, "--wait-ms", "0", "--hold-ms", "0"});
  EXPECT_TRUE(r.has_value()) << r.error();
  // EXPECT_TRUE records a failure but goes on, so this return keeps the lines below from reading a
  // missing result.
  if (!r) return false;
  if (r->exit_code == 1) {
    // Compares the first line only, cut at either line-end character, so "\r\n" and "\n" both
    // work.
    EXPECT_EQ(r->err.substr(0, r->err.find_first_of("\r\n")), kTimeout);
  }
  EXPECT_TRUE(r->exit_code == 0 || r->exit_code == 1) << r->err;
  return r->exit_code == 0;
}

// A lock holder that has reported holding `name`.
std::expected<ChildProcess, std::string> start_holder(const std::string& name, const TempDir& tmp) {
  const fs::path ready = tmp / "ready";
  auto child = ChildProcess::start(kHolder, {name, "--ready-file", ready.string()});
  if (!child) return child;
  // Waiting for the file matters: a started child may not have the lock yet, and a test could then
  // take it first.
  if (!eventually([&] { return fs::exists(ready); })) return std::unexpected("the lock holder never held " + name);
  return child;
}

void expect_timeout(const std::expected<UpdaterLock, IoError>& r) {
  // On failure this leaves only this helper, before error() is read from a result that holds a
  // lock; the calling test goes on.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Other);
  EXPECT_EQ(r.error().display(), kTimeout);
}

TEST(UpdaterLock, FreeLockIsTakenAtOnceEvenWithZeroTimeout) {
  const ScopedLockName name;
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_FALSE(free_for_others(name));
  lock->release();
  EXPECT_TRUE(free_for_others(name));
}

TEST(UpdaterLock, HolderInAnotherProcessMakesAcquireTimeOut) {
  TempDir tmp;
  const ScopedLockName name;
  auto holder = start_holder(name, tmp);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  expect_timeout(UpdaterLock::acquire(name, 0));
  expect_timeout(UpdaterLock::acquire(name, 150));
  // A holder that had died would have let the lock go, so this ties both time-outs to a live one.
  EXPECT_TRUE(holder->running());
}

TEST(UpdaterLock, KilledHolderIsTakenOverByAWaiter) {
  TempDir tmp;
  const ScopedLockName name;
  auto holder = start_holder(name, tmp);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  expect_timeout(UpdaterLock::acquire(name, 0));
  // Kills from a second thread so that this one can already be waiting in acquire. The jthread is
  // declared after `holder` and so joins before `holder` is destroyed.
  std::jthread killer([&] { holder->kill(); });
  auto lock = UpdaterLock::acquire(name, 30000);
  EXPECT_TRUE(lock.has_value()) << lock.error().display();
}

TEST(UpdaterLock, WaitingProcessGetsTheLockWhenReleased) {
  TempDir tmp;
  const ScopedLockName name;
  auto lock = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  // With a hold of 0 the child exits soon after getting the lock, so the wait() below needs no
  // kill.
  auto waiter = ChildProcess::start(kHolder, {name, "--wait-ms", "30000", "--hold-ms", "0", "--ready-file",
                                              (tmp / "ready").string()});
  ASSERT_TRUE(waiter.has_value()) << waiter.error();
  EXPECT_FALSE(fs::exists(tmp / "ready"));
  // Has to come before wait(): while we hold the lock, the child can only run into its 30000 ms
  // limit.
  lock->release();
  EXPECT_EQ(waiter->wait(), 0);
  EXPECT_TRUE(fs::exists(tmp / "ready"));
}

TEST(UpdaterLock, ReleaseThenDestroyGivesTheLockUpOnce) {
  const ScopedLockName name;
  // Declared outside the block so that it outlives `first`.
  std::optional<UpdaterLock> second;
  {
    auto first = UpdaterLock::acquire(name, 0);
    ASSERT_TRUE(first.has_value());
    first->release();
    first->release();  // no effect
    EXPECT_TRUE(free_for_others(name));
    auto again = UpdaterLock::acquire(name, 0);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    second.emplace(std::move(*again));
  }  // `first` destroyed here: must not touch the lock `second` holds
  EXPECT_FALSE(free_for_others(name));
  second.reset();
  EXPECT_TRUE(free_for_others(name));
}

TEST(UpdaterLock, MovedLockIsReleasedByItsNewOwnerOnly) {
  const ScopedLockName name;
  const ScopedLockName other;
  auto taken = UpdaterLock::acquire(name, 0);
  ASSERT_TRUE(taken.has_value());
  // A second name gives the target a lock of its own, so the move assignment has something to give
  // up.
  auto target = UpdaterLock::acquire(other, 0);
  ASSERT_TRUE(target.has_value());
  {
    UpdaterLock moved(std::move(*taken));  // `*taken` now owns nothing
    EXPECT_FALSE(free_for_others(name));
    *target = std::move(moved);  // gives up `other`, takes over `name`
    EXPECT_TRUE(free_for_others(other));
  }  // the emptied `moved` is destroyed here
  EXPECT_FALSE(free_for_others(name));
  target->release();
  EXPECT_TRUE(free_for_others(name));
}

TEST(UpdaterLock, NamesDifferingInOnePunctuationMarkAreDistinct) {
  ScopedLockName base;
  auto dotted = UpdaterLock::acquire(base.derived("-a.b"), 0);
  ASSERT_TRUE(dotted.has_value());
  // Would collide if punctuation were simply replaced by an underscore when a name becomes a file
  // name.
  EXPECT_TRUE(free_for_others(base.derived("-a_b")));
  // %2e is the escaped form of a dot, so this would collide if the percent sign itself were left
  // unescaped.
  EXPECT_TRUE(free_for_others(base.derived("-a%2eb")));
  // Built by hand because derived() has already noted this name for cleanup.
  EXPECT_FALSE(free_for_others(base.str() + "-a.b"));
}

TEST(LockHolder, PrintsLockedOnceHeld) {
  const ScopedLockName name;
  auto r = run_process(kHolder, {name, "--wait-ms", "0", "--hold-ms", "0"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(r->out.starts_with("locked")) << r->out;
}

}  // namespace
}  // namespace korvane::installer::win32
