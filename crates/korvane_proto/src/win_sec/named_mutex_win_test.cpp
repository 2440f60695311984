// SPDX-License-Identifier: Apache-2.0
// Windows named-mutex specifics of NamedMutexGuard: per-thread ownership and
// recursion, abandonment, and names the kernel refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>

#include <korvane_proto/win_sec/named_mutex.hpp>
#include <korvane_proto/win_sec/wide.hpp>

namespace korvane_proto::win_sec {
namespace {

std::string unique_name() {
  std::random_device rd;
  return "Local\\KorvaneLibWinTestLock-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

std::string try_on_other_thread(const std::string& name) {
  std::string result;
  std::thread([&] {
    auto guard = NamedMutexGuard::acquire(name, 0);
    result = guard ? "acquired" : guard.error().display();
  }).join();
  return result;
}

TEST(LibNamedMutexWin, OwnershipIsPerThreadAndRecursiveWithinOneThread) {
  const std::string name = unique_name();
  auto outer = NamedMutexGuard::acquire(name, 0);
  ASSERT_TRUE(outer.has_value());
  {
    auto inner = NamedMutexGuard::acquire(name, 0);  // same thread: at once
    ASSERT_TRUE(inner.has_value()) << inner.error().display();
    inner->release();
  }  // destroying the released `inner` must not release a second time
  EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  outer->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
}

// A thread that ends while holding the mutex abandons it; the next waiter
// owns it (WAIT_ABANDONED) and excludes others until it releases.
TEST(LibNamedMutexWin, AbandonedMutexIsTakenOver) {
  const std::string name = unique_name();
  std::optional<NamedMutexGuard> left_behind;  // keeps the dead thread's handle open
  std::thread([&] {
    auto g = NamedMutexGuard::acquire(name, 0);
    if (g) left_behind.emplace(std::move(*g));
  }).join();
  ASSERT_TRUE(left_behind.has_value());
  auto taken = NamedMutexGuard::acquire(name, 5000);
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(try_on_other_thread(name), "lock timeout: " + name);
  taken->release();
  EXPECT_EQ(try_on_other_thread(name), "acquired");
  left_behind.reset();  // ReleaseMutex fails (not the owner); the handle is closed
}

TEST(LibNamedMutexWin, NameOfAnotherKindOfObjectIsAnIoError) {
  const std::string name = unique_name();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, to_wide_null(name).data());
  ASSERT_NE(event, nullptr);
  auto r = NamedMutexGuard::acquire(name, 0);
  CloseHandle(event);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), ProtoError::Kind::Io);
  EXPECT_EQ(r.error().get<ProtoError::Io>()->error.code, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace korvane_proto::win_sec
