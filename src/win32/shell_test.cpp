// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/process.hpp"
#include "win32/shell.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::entries;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

TEST(Shortcut, CreatesMissingFolderChain) {
  TempDir tmp;
  write_file(tmp / "install" / "KorvaneLauncher.exe", "exe");
  const fs::path link = tmp / "Desktop" / "sub" / "Korvane Client.lnk";
  auto r = create_shortcut(link, tmp / "install" / "KorvaneLauncher.exe", tmp / "install", "Korvane Client");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GT(fs::file_size(link), 0u);
  // The exact listing also shows that nothing else, such as a temporary file, stays beside the
  // link.
  EXPECT_EQ(entries(link.parent_path()), std::set<std::string>{"Korvane Client.lnk"});
}

TEST(Shortcut, OverwritesAnExistingFile) {
  TempDir tmp;
  write_file(tmp / "KorvaneLauncher.exe", "exe");
  const fs::path link = tmp / "Programs" / "Korvane Client.lnk";
  write_file(link, "not a shortcut");
  ASSERT_TRUE(create_shortcut(link, tmp / "KorvaneLauncher.exe", tmp.path(), "First").has_value());
  const std::string first = read_file(link);
  EXPECT_NE(first, "not a shortcut");
  ASSERT_TRUE(create_shortcut(link, tmp / "KorvaneLauncher.exe", tmp.path(), "Second description").has_value());
  // The two calls differ only in the description, so equal bytes would mean the second write left
  // the first link in place.
  EXPECT_NE(read_file(link), first);
  EXPECT_EQ(entries(link.parent_path()), std::set<std::string>{"Korvane Client.lnk"});
}

TEST(SpawnDetached, MissingExecutableFailsWithAnOsError) {
  TempDir tmp;
  auto r = spawn_detached(tmp / "KorvaneLauncher.exe", tmp.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
}

TEST(Uuid, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = generate_uuid_v4();
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_NE(std::string_view("0123456789abcdef").find(u[k]), std::string_view::npos) << u;
      }
    }
    ASSERT_EQ(u[14], '4') << u;
    // Index 19 opens the fourth group; its top two bits are binary 10, which leaves only the
    // digits 8, 9, a and b.
    ASSERT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace korvane::installer::win32
