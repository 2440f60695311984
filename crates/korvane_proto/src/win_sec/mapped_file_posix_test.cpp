// SPDX-License-Identifier: Apache-2.0
// POSIX: a FIFO at the name is refused at once, not waited on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <korvane_proto/win_sec/mapped_file.hpp>

#include "support/process.hpp"

namespace korvane_proto::win_sec {
namespace {

TEST(LibMappedFilePosix, AFifoIsRefusedWithoutBlocking) {
  korvane::testing::TempDir tmp;
  const auto fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto m = MappedFile::open(fifo);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "io error: not a regular file");
}

}  // namespace
}  // namespace korvane_proto::win_sec
