// SPDX-License-Identifier: Apache-2.0
// Windows: the library's replacement against a target that a second process
// keeps open without delete sharing.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <korvane_proto/win_sec/atomic_write.hpp>
#include <korvane_proto/win_sec/wide.hpp>

#include "support/process.hpp"
#include "win_sec/atomic_write_detail.hpp"

#ifndef KORVANE_FILE_HOLDER_EXE
#error "KORVANE_FILE_HOLDER_EXE must name the file holder helper (testing/CMakeLists.txt)"
#endif

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::bytes;
using korvane::testing::ChildProcess;
using korvane::testing::entries;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Under Wine the helper's Unix path is reached through drive Z:.
fs::path holder_exe() {
  std::string p = KORVANE_FILE_HOLDER_EXE;
  if (!p.empty() && p.front() == '/') p = "Z:" + p;
  return p;
}

// Whether someone holds `path` open in a way that excludes an exclusive open.
bool held_by_someone(const fs::path& path) {
  HANDLE h = CreateFileW(to_wide_null(path).data(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

// A file holder that holds `target` for `ms` milliseconds from now.
std::expected<ChildProcess, std::string> hold(const fs::path& target, unsigned ms) {
  auto child = ChildProcess::start(holder_exe(), {target.string(), std::to_string(ms)});
  if (child && !korvane::testing::eventually([&] { return held_by_someone(target); }))
    return std::unexpected("the file holder never held " + target.string());
  return child;
}

TEST(LibAtomicWriteWin, OnlyAccessDeniedAndSharingViolationAreWaitedOut) {
  EXPECT_TRUE(replace_error_is_busy(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(replace_error_is_busy(ERROR_SHARING_VIOLATION));
  for (std::uint32_t code : {0u, 2u, 3u, 6u, 33u, 80u, 87u, 123u, 183u})
    EXPECT_FALSE(replace_error_is_busy(code)) << code;
}

TEST(LibAtomicWriteWin, RenameWaitsOutAShortHold) {
  TempDir dir;
  const fs::path target = dir / "vault.dat";
  write_file(target, "old");
  // Held for 300 ms from the moment it reports; the retries wait up to 1100 ms.
  auto holder = hold(target, 300);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  auto r = atomic_write_file(target, bytes("new"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"vault.dat"});
}

TEST(LibAtomicWriteWin, RenameGivesUpOnALongHoldAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "vault.dat";
  write_file(target, "old");
  auto holder = hold(target, 60000);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  const auto r = atomic_write_file(target, bytes("new"));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), ProtoError::Kind::Io);
  const std::uint32_t code = r.error().get<ProtoError::Io>()->error.code;
  EXPECT_TRUE(code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) << r.error().display();
  EXPECT_TRUE(holder->running());  // still held when the writer gave up
  holder->kill();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"vault.dat"});
}

}  // namespace
}  // namespace korvane_proto::win_sec
