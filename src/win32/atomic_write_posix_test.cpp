// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "support/process.hpp"
#include "win32/atomic_write.hpp"
#include "win32/atomic_write_detail.hpp"
#include "win32/random.hpp"

namespace korvane::installer::win32 {
namespace {

namespace fs = std::filesystem;
using korvane::testing::bytes;
using korvane::testing::entries;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Checks the POSIX side of atomic replacement on real files in temporary folders: which errno
// values count as busy, which permission bits the target ends with, how a name that is not UTF-8
// is handled, and what stays on disk after a failed rename as opposed to a failed write. Some
// tests change state of the whole process, namely the umask, a signal action and a file size
// limit, and put it back before they check the outcome of the write.
TEST(AtomicWritePosix, OnlyBusyRenameErrorsAreRetried) {
  for (int code : {EACCES, EPERM, EBUSY, ETXTBSY}) EXPECT_TRUE(detail::rename_error_is_busy(code)) << code;
  for (int code : {EISDIR, ENOTDIR, ENOENT, EXDEV, ENOTEMPTY, EROFS, ENOSPC})
    EXPECT_FALSE(detail::rename_error_is_busy(code)) << code;
}

TEST(AtomicWritePosix, DirectoryAsTargetReportsEisdirWithoutRetrying) {
  TempDir tmp;
  fs::create_directories(tmp / "launcher" / "inside");
  auto r = atomic_write_file(tmp / "launcher", bytes("data"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoError::Kind::Os);
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(EISDIR));
  EXPECT_FALSE(detail::rename_error_is_busy(EISDIR));  // so the loop stopped after one attempt
  // The temporary file was complete when the rename failed, and atomic_write_file deleted it.
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"launcher"});
}

// The mode is set on the temporary file, so the target never appears without it.
TEST(AtomicWritePosix, ExecutableModeGivesExecuteWhereReadIsAllowed) {
  TempDir tmp;
  // Mask 027 turns the 0666 given to open() into 0640. Owner and group may read, so Executable
  // adds 0110 and gives 0750, while the regular file stays at 0640.
  const mode_t old_mask = ::umask(027);
  const fs::path program = tmp / "KorvaneLauncher.exe";
  const fs::path data = tmp / "state.json";
  // The results are kept in a bool because a failing ASSERT returns at once and would leave the
  // changed umask behind.
  const bool ok = atomic_write_file(program, bytes("#!/bin/sh\n"), FileMode::Executable).has_value() &&
                  atomic_write_file(data, bytes("{}")).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(ok);
  struct stat st{};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(AtomicWritePosix, NonUtf8NameUsesPayloadForTheTemporaryFile) {
  TempDir tmp;
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the name check fails on them.
  const fs::path target = tmp / "\xff\xfe.bin";
  const fs::path temp = detail::temporary_path(target, 77, Random16{});
  EXPECT_EQ(temp, tmp / "payload.tmp.77.00000000000000000000000000000000");

  // Only the temporary name falls back to "payload"; the rename still goes to the raw bytes of the
  // target.
  ASSERT_TRUE(atomic_write_file(target, bytes("raw name")).has_value());
  EXPECT_EQ(read_file(target), "raw name");
  EXPECT_EQ(entries(tmp.path()), std::set<std::string>{"\xff\xfe.bin"});
}

TEST(AtomicWritePosix, TemporaryNameCarriesPidAnd32HexDigits) {
  TempDir tmp;
  const std::string name = detail::temporary_path(tmp / "state.json", current_process_id(), random_16_bytes())
                               .filename()
                               .string();
  const std::string prefix = "state.json.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  const std::string hex = name.substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
}

// A write that the OS cuts short leaves the old target untouched and the
// temporary file in place for inspection.
TEST(AtomicWritePosix, FailedWriteKeepsTargetAndLeavesTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  write_file(target, "old");
  struct sigaction ignore{}, old_action{};
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
  // hard limit.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // 4096 bytes cannot fit under a limit of 16, so the write fails part way, before any rename.
  const std::string big(4096, 'n');
  auto r = atomic_write_file(target, bytes(big));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, static_cast<std::uint32_t>(EFBIG));
  EXPECT_EQ(read_file(target), "old");
  const auto names = entries(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string prefix = "state.json.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }));
}

}  // namespace
}  // namespace korvane::installer::win32
