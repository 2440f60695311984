// SPDX-License-Identifier: Apache-2.0
// The POSIX backend of the tool's owner-only file creation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

using korvane::testing::bytes;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Checks create_new_private_file on POSIX through real files in a temporary directory. One test
// creates a file and reads back its mode and content; the other shows that an existing file, a
// dangling link and a missing parent directory are each reported as an error. The umask is
// process-wide, so the first test puts the old one back before any assertion can leave the test.
TEST(PrivateFilePosix, CreatedMode0600WhateverTheUmask) {
  TempDir tmp;
  const std::string path = (tmp / "seed").string();
  // With nothing masked off, the mode seen is the mode asked for; under a umask of 0177 even a
  // request for 0666 would look like 0600.
  const mode_t old = ::umask(0);
  auto r = create_new_private_file(path, bytes("secret\n"));
  ::umask(old);
  ASSERT_TRUE(r) << r.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "secret\n");
}

TEST(PrivateFilePosix, NeverOpensAnExistingEntry) {
  TempDir tmp;
  const std::string existing = (tmp / "existing").string();
  write_file(existing, "keep");
  EXPECT_EQ(create_new_private_file(existing, bytes("new")).error().display(), "io error: File exists (os error 17)");
  EXPECT_EQ(read_file(existing), "keep");

  // A dangling link is not followed to create its target.
  const std::string link = (tmp / "link").string();
  ASSERT_EQ(::symlink((tmp / "target").string().c_str(), link.c_str()), 0);
  EXPECT_EQ(create_new_private_file(link, bytes("new")).error().display(), "io error: File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "target"));

  // Missing parent directories are not created.
  EXPECT_EQ(create_new_private_file((tmp / "no-dir" / "f").string(), bytes("x")).error().display(),
            "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::proto_cli
