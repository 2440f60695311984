// SPDX-License-Identifier: Apache-2.0
// POSIX machine identity: the XDG data folder, machine-id files, os-release.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <korvane_proto/win_sec/machine.hpp>

#include "support/posix.hpp"
#include "support/process.hpp"
#include "win_sec/machine_posix_detail.hpp"

namespace korvane_proto::win_sec {
namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Covers the order of choice: an absolute XDG_DATA_HOME, then a non-empty HOME, then the current
// folder. An empty or relative XDG value must behave like an unset one.
TEST(LibDataDirPosix, KorvaneUnderTheXdgDataHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data/alice", "/home/alice", "/data/alice/Korvane"},
      {"relative/ignored", "/home/alice", "/home/alice/.local/share/Korvane"},
      {std::nullopt, "/home/alice", "/home/alice/.local/share/Korvane"},
      {"", "/home/alice", "/home/alice/.local/share/Korvane"},
      {std::nullopt, std::nullopt, fs::path(".") / "Korvane"},
      {std::nullopt, "", fs::path(".") / "Korvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " / " + c.home.value_or("(unset)"));
    // Both variables are controlled in each case, so values from the environment of the test run
    // cannot decide the result.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(korvane_data_dir(), c.expected);
  }
}

// Files that must be skipped stand in front of a usable one, so stopping too early shows up as an
// absent or wrong identifier. The first list has two usable files and checks that the earlier one
// wins.
TEST(LibMachineIdPosix, FirstFileWithAnIdentifierWins) {
  TempDir tmp;
  // The spaces in front and the newline behind must be gone from the result.
  write_file(tmp / "id", "  0123456789abcdef0123456789abcdef\n");
  write_file(tmp / "other", "fedcba9876543210fedcba9876543210\n");
  write_file(tmp / "empty", "");
  write_file(tmp / "blank", " \n\t\n");
  write_file(tmp / "uninit", "uninitialized\n");
  struct Case {
    std::vector<fs::path> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{tmp / "id", tmp / "other"}, "0123456789abcdef0123456789abcdef"},
      {{tmp / "missing", tmp / "other"}, "fedcba9876543210fedcba9876543210"},
      {{tmp / "empty", tmp / "other"}, "fedcba9876543210fedcba9876543210"},
      {{tmp / "blank", tmp / "uninit", tmp / "id"}, "0123456789abcdef0123456789abcdef"},
      {{tmp / "missing", tmp / "empty"}, std::nullopt},
      {{tmp.path(), tmp / "uninit"}, std::nullopt},  // a folder does not read
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::machine_id_from(c.files), c.expected);
  }
}

// Passes on a computer with neither file too, since both sides are then empty. The paths and their
// order repeat those in read_machine_guid and must change with them.
TEST(LibMachineIdPosix, ReadsTheSystemMachineId) {
  const std::array<fs::path, 2> files = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  EXPECT_EQ(read_machine_guid(), detail::machine_id_from(files));
}

TEST(LibOsVersionPosix, PrettyNameOfOsRelease) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME \\\\ ok\"", "Say \"hi\" $HOME \\ ok"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", std::nullopt},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"MY_PRETTY_NAME=\"other key\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::pretty_name_of(c.text), c.expected);
  }
  // A missing file becomes an empty text, which has no name, so the expected value is then
  // "Linux", the same fallback as in detect_os_version.
  const auto system = detail::pretty_name_of(fs::exists("/etc/os-release") ? read_file("/etc/os-release") : "");
  EXPECT_EQ(detect_os_version(), system.value_or("Linux"));
}

}  // namespace
}  // namespace korvane_proto::win_sec
