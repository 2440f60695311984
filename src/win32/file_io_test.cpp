// SPDX-License-Identifier: Apache-2.0
// Whole-file and piecewise reads: the same bytes whatever the size (and the
// digest of them, when one is computed as they are read), and the same OS
// error for a file that cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "win32/file_io.hpp"

namespace korvane::installer::win32 {
namespace {

using korvane::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

std::expected<Bytes, IoError> read_in_pieces(const std::filesystem::path& p, std::size_t piece) {
  Bytes all;
  bool sized = true;
  auto r = read_file_pieces(p, piece, [&](std::span<const std::uint8_t> s) {
    sized = sized && !s.empty() && s.size() <= piece;
    all.insert(all.end(), s.begin(), s.end());
  });
  if (!r) return std::unexpected(r.error());
  EXPECT_TRUE(sized) << "every piece holds 1 to " << piece << " bytes";
  return all;
}

TEST(FileIo, ReadsEveryByteWhateverTheSize) {
  TempDir tmp;
  // Around the 64 KiB read buffer, and past the size above which pages are
  // mapped in one call.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                        (std::size_t{1} << 20) + 3}) {
    SCOPED_TRACE(n);
    const std::string text = content(n);
    const auto path = tmp / ("f" + std::to_string(n));
    korvane::testing::write_file(path, text);
    const Bytes expect(text.begin(), text.end());
    auto whole = read_file_bytes(path);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(*whole == expect);
    // Digested as it is read, inline or on a second thread.
    for (SecondThread form : {SecondThread::Never, SecondThread::Always}) {
      set_second_thread_policy(form);
      TrailingDigest digest(n);
      auto digested = read_file_bytes(path, &digest);
      set_second_thread_policy(SecondThread::Auto);
      ASSERT_TRUE(digested) << digested.error().display();
      EXPECT_TRUE(*digested == expect);
      EXPECT_EQ(digest.finish(), korvane_proto::crypto::sha256_bytes(expect)) << static_cast<int>(form);
    }
    for (std::size_t piece : {std::size_t{1000}, std::size_t{256} << 10}) {
      auto pieces = read_in_pieces(path, piece);
      ASSERT_TRUE(pieces) << pieces.error().display();
      EXPECT_TRUE(*pieces == expect) << "pieces of " << piece;
    }
  }
}

TEST(FileIo, AMissingFileIsTheOpenError) {
  TempDir tmp;
  const auto path = tmp / "missing";
  auto whole = read_file_bytes(path);
  auto pieces = read_in_pieces(path, 4096);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(whole.error().kind, IoError::Kind::Os);
  EXPECT_EQ(pieces.error(), whole.error());
}

}  // namespace
}  // namespace korvane::installer::win32
