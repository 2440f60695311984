// Windows atomic replacement against real files and a real second process
// that keeps the target open.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"
#include "win32/win_test_child.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

test::Child hold_file(const fs::path& target, unsigned ms) {
  auto child = test::Child::start(test::helper_path(KORVANE_FILE_HOLDER_EXE), {target.native(), std::to_wstring(ms)});
  EXPECT_TRUE(child.started()) << "cannot start the file holder: error " << child.start_error();
  EXPECT_TRUE(child.wait_for_output("held")) << child.output();
  return child;
}

TEST(AtomicWriteWin, OnlyAccessDeniedAndSharingViolationAreWaitedOut) {
  EXPECT_TRUE(detail::rename_error_is_busy(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(detail::rename_error_is_busy(ERROR_SHARING_VIOLATION));
  for (std::uint32_t code : {0u, 2u, 3u, 6u, 33u, 87u, 123u, 183u})
    EXPECT_FALSE(detail::rename_error_is_busy(code)) << code;
}

TEST(AtomicWriteWin, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(atomic_write_file(target, bytes_of("{\"v\":1}")).has_value());
  EXPECT_EQ(korvane::testing::read_file(target), "{\"v\":1}");
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWriteWin, ReplacesExistingContentAndWritesEmptyFiles) {
  TempDir dir;
  const fs::path target = dir / "KorvaneLauncher.exe";
  korvane::testing::write_file(target, "old content that is longer");
  ASSERT_TRUE(atomic_write_file(target, bytes_of("new")).has_value());
  EXPECT_EQ(korvane::testing::read_file(target), "new");
  ASSERT_TRUE(atomic_write_file(target, {}).has_value());
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"KorvaneLauncher.exe"});
}

TEST(AtomicWriteWin, RenameWaitsOutAShortHoldByAnotherProcess) {
  TempDir dir;
  const fs::path target = dir / "launcher.exe";
  korvane::testing::write_file(target, "old");
  // Held for 300 ms from the moment it reports; the retries wait up to 1175 ms.
  auto holder = hold_file(target, 300);
  ASSERT_TRUE(atomic_write_file(target, bytes_of("new")).has_value());
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(korvane::testing::read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"launcher.exe"});
}

TEST(AtomicWriteWin, RenameGivesUpOnALongHoldAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "launcher.exe";
  korvane::testing::write_file(target, "old");
  auto holder = hold_file(target, 60000);
  const auto r = atomic_write_file(target, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_TRUE(r.error().code == ERROR_ACCESS_DENIED || r.error().code == ERROR_SHARING_VIOLATION) << r.error().code;
  EXPECT_TRUE(holder.running());  // still held when the writer gave up
  holder.kill();
  EXPECT_EQ(korvane::testing::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"launcher.exe"});
}

TEST(AtomicWriteWin, DirectoryAsTargetFailsAndRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "busy";
  fs::create_directory(target);
  korvane::testing::write_file(target / "inside.txt", "x");
  const auto r = atomic_write_file(target, bytes_of("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  // Windows (and Wine) report a directory in the way as access denied.
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(korvane::testing::read_file(target / "inside.txt"), "x");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(AtomicWriteWin, ParentThatIsAFileFailsWithoutTouchingIt) {
  TempDir dir;
  korvane::testing::write_file(dir / "blocker", "keep");
  const auto r = atomic_write_file(dir / "blocker" / "state.json", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(korvane::testing::read_file(dir / "blocker"), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocker"});
}

}  // namespace
}  // namespace korvane::installer::win32
