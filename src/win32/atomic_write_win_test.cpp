// SPDX-License-Identifier: Apache-2.0
// Windows atomic replacement against real files and a real second process
// that keeps the target open.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <set>

#include "support/process.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

// Runs the Windows replacement on real folders with the target free, held open by a second
// process, or blocked by a folder or a file in the way. hold_file returns a child only after it
// has reported "held", so the write that follows does not race against the start of the holder;
// the length of the hold, set against the retry schedule, then decides the outcome. bytes_of
// returns a view and copies nothing, so the text passed in must outlive its use, as the string
// literals here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using korvane::testing::ChildProcess;
using korvane::testing::entries;

// A file holder that has reported holding `target` open for `ms`.
std::expected<ChildProcess, std::string> hold_file(const fs::path& target, unsigned ms) {
  auto child = ChildProcess::start(korvane::testing::host_path(KORVANE_FILE_HOLDER_EXE),
                                   {target.string(), std::to_string(ms)}, {.capture_output = true});
  // A child that failed to start skips this test, and its own error is returned below.
  if (child && !child->wait_for_output("held"))
    return std::unexpected("the file holder never held: " + child->output());
  return child;
}

TEST(AtomicWriteWin, OnlyAccessDeniedAndSharingViolationAreWaitedOut) {
  EXPECT_TRUE(detail::rename_error_is_busy(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(detail::rename_error_is_busy(ERROR_SHARING_VIOLATION));
  // 33 directly follows the sharing violation code 32 and still must not be retried.
  for (std::uint32_t code : {0u, 2u, 3u, 6u, 33u, 87u, 123u, 183u})
    EXPECT_FALSE(detail::rename_error_is_busy(code)) << code;
}

TEST(AtomicWriteWin, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(atomic_write_file(target, bytes_of("{\"v\":1}")).has_value());
  EXPECT_EQ(korvane::testing::read_file(target), "{\"v\":1}");
  EXPECT_EQ(entries(dir / "a" / "b"), std::set<std::string>{"state.json"});
}

TEST(AtomicWriteWin, ReplacesExistingContentAndWritesEmptyFiles) {
  TempDir dir;
  const fs::path target = dir / "KorvaneLauncher.exe";
  // The old text is longer than "new", so bytes left over from it would show in the comparison.
  korvane::testing::write_file(target, "old content that is longer");
  ASSERT_TRUE(atomic_write_file(target, bytes_of("new")).has_value());
  EXPECT_EQ(korvane::testing::read_file(target), "new");
  // An empty span skips the loop in write_all, and the file keeps the zero length it was created
  // with.
  ASSERT_TRUE(atomic_write_file(target, {}).has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"KorvaneLauncher.exe"});
}

TEST(AtomicWriteWin, RenameWaitsOutAShortHoldByAnotherProcess) {
  TempDir dir;
  const fs::path target = dir / "launcher.exe";
  korvane::testing::write_file(target, "old");
  // Held for 300 ms from the moment it reports; the retries wait up to 1175 ms.
  auto holder = hold_file(target, 300);
  ASSERT_TRUE(holder) << holder.error();
  // The first five pauses add up to 50 + 65 + 80 + 95 + 110 = 400 ms, so the sixth attempt should
  // find the file released.
  ASSERT_TRUE(atomic_write_file(target, bytes_of("new")).has_value());
  EXPECT_EQ(holder->wait(), 0);
  EXPECT_EQ(korvane::testing::read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"launcher.exe"});
}

TEST(AtomicWriteWin, RenameGivesUpOnALongHoldAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "launcher.exe";
  korvane::testing::write_file(target, "old");
  // 60 seconds is far beyond the 1175 ms of pauses, so all ten attempts meet the held file.
  auto holder = hold_file(target, 60000);
  ASSERT_TRUE(holder) << holder.error();
  const auto r = atomic_write_file(target, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  // Both codes count as busy, so either one fits a writer that used up its attempts.
  EXPECT_TRUE(r.error().code == ERROR_ACCESS_DENIED || r.error().code == ERROR_SHARING_VIOLATION) << r.error().code;
  EXPECT_TRUE(holder->running());  // still held when the writer gave up
  // Ends the holder early rather than waiting out the minute, and before the target is read back.
  holder->kill();
  EXPECT_EQ(korvane::testing::read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"launcher.exe"});
}

TEST(AtomicWriteWin, DirectoryAsTargetFailsAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "busy";
  fs::create_directory(target);
  korvane::testing::write_file(target / "inside.txt", "x");
  // Access denied counts as busy, so unlike EISDIR on POSIX this failure goes through all ten
  // attempts and takes over a second.
  const auto r = atomic_write_file(target, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  // Windows (and Wine) report a directory in the way as access denied.
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(korvane::testing::read_file(target / "inside.txt"), "x");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"busy"});
}

TEST(AtomicWriteWin, ParentThatIsAFileFailsWithoutTouchingIt) {
  TempDir dir;
  korvane::testing::write_file(dir / "blocker", "keep");
  const auto r = atomic_write_file(dir / "blocker" / "state.json", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(korvane::testing::read_file(dir / "blocker"), "keep");
  // No file can be created beneath a file, so the listing shows the blocker alone.
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"blocker"});
}

}  // namespace
}  // namespace korvane::installer::win32
