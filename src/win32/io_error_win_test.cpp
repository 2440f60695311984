// SPDX-License-Identifier: Apache-2.0
// The Windows form of the installer's I/O error.
#include <windows.h>

#include <gtest/gtest.h>

#include <korvane_proto/error.hpp>

#include <string>

#include "win32/io_error.hpp"

namespace korvane::installer::win32 {
namespace {

TEST(IoErrorWin, OsCodesShowTheSystemTextAndTheCode) {
  // File not found, access denied and sharing violation: codes for which Windows has a message
  // text.
  for (std::uint32_t code : {2u, 5u, 32u}) {
    const std::string text = korvane_proto::system_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    // Windows message texts normally end in a line break, which would push the code suffix onto a
    // second line.
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_EQ(IoError::os(code).display(), text + " (os error " + std::to_string(code) + ")");
  }
  EXPECT_EQ(IoError::other("HTTP 404 downloading https://x/").display(), "HTTP 404 downloading https://x/");
}

TEST(IoErrorWin, LastOsErrorReadsGetLastError) {
  // Nothing may run between this call and last_os_error(), as another API call could overwrite the
  // thread's code.
  SetLastError(ERROR_SHARING_VIOLATION);
  const IoError e = IoError::last_os_error();
  EXPECT_EQ(e.kind, IoError::Kind::Os);
  EXPECT_EQ(e.code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace korvane::installer::win32
