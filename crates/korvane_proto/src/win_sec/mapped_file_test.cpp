// SPDX-License-Identifier: Apache-2.0
// Read-only file mappings against real files: the bytes, what is refused,
// and pages let go and read back unchanged.
#include <gtest/gtest.h>

#include <string>

#include <korvane_proto/win_sec/files.hpp>
#include <korvane_proto/win_sec/mapped_file.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;
using korvane::testing::write_file;

std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(LibMappedFile, MapsTheWholeFileAndKeepsItThroughReleases) {
  TempDir tmp;
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  for (const std::string& content : {std::string(), std::string("a\0b\xff", 4), big}) {
    write_file(tmp / "f", content);
    auto m = MappedFile::open(tmp / "f");
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(text_of(m->bytes()), content);
    // Unaligned, past the end, whole: the bytes read back unchanged.
    m->release(4097, 1u << 20);
    m->release(content.size() + 10, 5);
    m->release(0, content.size());
    EXPECT_EQ(text_of(m->bytes()), content);
    // A moved mapping is the same mapping; the old object holds nothing.
    MappedFile moved = std::move(*m);
    EXPECT_TRUE(m->bytes().empty());
    EXPECT_EQ(text_of(moved.bytes()), content);
  }
}

TEST(LibMappedFile, RefusesWhatIsNoRegularFile) {
  TempDir tmp;
  fs::create_directory(tmp / "folder");
  auto missing = MappedFile::open(tmp / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().display();
  auto folder = MappedFile::open(tmp / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(is_not_found(folder.error())) << folder.error().display();
}

}  // namespace
}  // namespace korvane_proto::win_sec
