// SPDX-License-Identifier: Apache-2.0
// NamedMutexGuard on both backends: exclusion, time-out, ownership transfer.
// Other processes: named_mutex_*_test.cpp and the korvane-proto lock tests.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>

#include <korvane_proto/win_sec/named_mutex.hpp>

namespace korvane_proto::win_sec {
namespace {

std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvaneLibTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

// The outcome of an acquire on a thread of its own ("acquired" or the error).
std::string try_on_other_thread(const std::string& name, std::uint32_t timeout_ms = 0) {
  std::string result;
  std::thread([&] {
    auto guard = NamedMutexGuard::acquire(name, timeout_ms);
    result = guard ? "acquired" : guard.error().display();
  }).join();
  return result;
}

TEST(LibNamedMutex, HeldLockTimesOthersOutWithItsName) {
  const std::string name = unique_name();
  auto guard = NamedMutexGuard::acquire(name, 0);
  ASSERT_TRUE(guard.has_value()) << guard.error().display();
  EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  EXPECT_EQ(try_on_other_thread(name, 100), "lock timeout: " + name);
  std::optional<ProtoError> error;
  std::thread([&] {
    if (auto g = NamedMutexGuard::acquire(name, 0); !g) error = g.error();
  }).join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), ProtoError::Kind::LockTimeout);
  guard->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

TEST(LibNamedMutex, WaiterGetsTheLockWhenItIsReleased) {
  const std::string name = unique_name();
  auto guard = NamedMutexGuard::acquire(name, 0);
  ASSERT_TRUE(guard.has_value());
  std::string waited;
  std::thread waiter([&] {
    auto g = NamedMutexGuard::acquire(name, 30000);
    waited = g ? "acquired" : g.error().display();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  guard->release();
  waiter.join();
  EXPECT_EQ(waited, "acquired");
}

TEST(LibNamedMutex, ReleaseThenDestroyGivesTheLockUpOnce) {
  const std::string name = unique_name();
  std::optional<NamedMutexGuard> second;
  {
    auto first = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(first.has_value());
    first->release();
    first->release();  // no effect
    EXPECT_EQ(try_on_other_thread(name), "acquired");
    auto again = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    second.emplace(std::move(*again));
  }  // `first` destroyed here: must not touch the lock `second` holds
  EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  second.reset();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

TEST(LibNamedMutex, MovedGuardIsReleasedByItsNewOwnerOnly) {
  const std::string name = unique_name();
  const std::string other = unique_name();
  auto taken = NamedMutexGuard::acquire(name, 0);
  ASSERT_TRUE(taken.has_value());
  auto target = NamedMutexGuard::acquire(other, 0);
  ASSERT_TRUE(target.has_value());
  {
    NamedMutexGuard moved(std::move(*taken));
    EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
    *target = std::move(moved);  // gives up `other`, takes over `name`
    EXPECT_EQ(try_on_other_thread(other), "acquired");
  }  // the emptied `moved` is destroyed here
  EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  target->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

TEST(LibNamedMutex, NamesDifferingInOnePunctuationMarkAreDistinct) {
  const std::string base = unique_name();
  auto dotted = NamedMutexGuard::acquire(base + "-a.b", 0);
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(try_on_other_thread(base + "-a_b"), "acquired");
  EXPECT_EQ(try_on_other_thread(base + "-a%2eb"), "acquired");
  EXPECT_EQ(try_on_other_thread(base + "-a.b"), "lock timeout: " + base + "-a.b");
}

// As a Windows mutex is owned by its thread: a second acquire there succeeds
// at once, each guard is released on its own, and the name is free again
// only when the last of them goes, whichever order they go in.
TEST(LibNamedMutex, RecursiveOnTheOwningThread) {
  for (const bool outer_first : {false, true}) {
    SCOPED_TRACE(outer_first ? "outer released first" : "inner released first");
    const std::string name = unique_name();
    auto outer = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(outer.has_value()) << outer.error().display();
    auto inner = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(inner.has_value()) << inner.error().display();
    EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
    (outer_first ? outer : inner)->release();
    EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
    (outer_first ? inner : outer)->release();
    EXPECT_EQ(try_on_other_thread(name), "acquired");
    // Released guards stay released; the name can be held again.
    auto again = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  }
}

// Names whose lock files would pass a file name's length (on POSIX every
// '.' and every byte of an 'é' takes three bytes there) are locks like any
// other; all stay within the length Windows documents for a mutex name.
TEST(LibNamedMutex, LongNamesAreLocksOfTheirOwn) {
  std::string accents;
  for (int i = 0; i < 51; ++i) accents += "\xc3\xa9";
  const std::string base = unique_name();
  for (const std::string& name : {base + accents, base + std::string(200, '.'), base + std::string(199, '.') + "x"}) {
    SCOPED_TRACE(name.size());
    auto guard = NamedMutexGuard::acquire(name, 0);
    ASSERT_TRUE(guard.has_value()) << guard.error().display();
    EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
    EXPECT_EQ(try_on_other_thread(name + "y"), "acquired");
  }
}

}  // namespace
}  // namespace korvane_proto::win_sec
