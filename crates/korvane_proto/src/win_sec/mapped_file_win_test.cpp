// SPDX-License-Identifier: Apache-2.0
// Windows: while a file is mapped, nobody may open it to write or delete it,
// so the bytes cannot change under the reader.
#include <windows.h>

#include <gtest/gtest.h>

#include <korvane_proto/win_sec/mapped_file.hpp>
#include <korvane_proto/win_sec/wide.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

TEST(LibMappedFileWin, KeepsWritersAndDeletersOutWhileMapped) {
  korvane::testing::TempDir tmp;
  const auto path = tmp / "base.exe";
  korvane::testing::write_file(path, std::string(70000, 'b'));
  {
    auto m = MappedFile::open(path);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    HANDLE w = CreateFileW(to_wide_null(path).data(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(DeleteFileW(to_wide_null(path).data()));
    // Readers are welcome.
    HANDLE r = CreateFileW(to_wide_null(path).data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    if (r != INVALID_HANDLE_VALUE) CloseHandle(r);
  }
  // Unmapped, the file is free again.
  EXPECT_TRUE(DeleteFileW(to_wide_null(path).data()));
}

}  // namespace
}  // namespace korvane_proto::win_sec
