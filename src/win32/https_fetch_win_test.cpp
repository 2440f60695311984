// SPDX-License-Identifier: Apache-2.0
// WinHTTP failures arrive as the Windows code of the failing call.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include "win32/https_fetch.hpp"

namespace korvane::installer::win32 {
namespace {

TEST(HttpsFetchWin, RefusedConnectionIsTheWinHttpCode) {
  // Nothing listens on port 1 of the loopback interface.
  const auto r = https_get_bytes("https://127.0.0.1:1/channels/release.json", 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(ERROR_WINHTTP_CANNOT_CONNECT));
  EXPECT_TRUE(r.error().display().ends_with(" (os error 12029)")) << r.error().display();
}

}  // namespace
}  // namespace korvane::installer::win32
