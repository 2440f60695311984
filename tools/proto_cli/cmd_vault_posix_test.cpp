// SPDX-License-Identifier: Apache-2.0
// POSIX: the vault commands' default path and standard input. Every test
// process of this program, and so every tool it runs, gets a throwaway
// protection key folder and data folder, so no test touches the real
// ~/.config/korvane/protect.key or ~/.local/share/Korvane.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <korvane_proto/vault/device_vault.hpp>
#include <korvane_proto/win_sec/machine.hpp>

#include "proto_cli_test_support.hpp"
#include "support/process.hpp"

namespace korvane::proto_cli {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

// GoogleTest calls SetUp before the first test and TearDown after the last, so one pair of folders
// serves all tests of a process.
class ThrowawayUserFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    // The folder must exist before its path goes into the environment. setenv copies its value, so
    // the temporary strings may go, and the last argument 1 replaces values the user already had.
    dir_.emplace();
    ::setenv("XDG_CONFIG_HOME", (dir_->path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
};
// The initializer runs before main, in time for RUN_ALL_TESTS. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] const auto* const kUserFolders = ::testing::AddGlobalTestEnvironment(new ThrowawayUserFolders);

using test::run_tool;

TEST(ProtoCliVaultPosix, WithoutPathTheVaultIsTheUsersDefault) {
  const fs::path path = korvane_proto::vault::device_vault::default_path();
  // This is an ASSERT so that the test stops before vault init could write to any other place.
  ASSERT_EQ(path, fs::path(std::getenv("XDG_DATA_HOME")) / "Korvane" / "vault.dat");
  // The missing case must come first, as the init below creates the vault for good.
  const auto missing = run_tool({"vault", "show"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "no vault at " + path.string() + "\n");

  const auto init = run_tool({"vault", "init"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_TRUE(fs::is_regular_file(path));
  // The vault is read in this process too, so the tool's output is compared with the stored record
  // and not just with other tool output.
  auto here = korvane_proto::vault::device_vault::load(path);
  ASSERT_TRUE(here && here->has_value());
  EXPECT_EQ(init.out, (*here)->debug_string() + "\n");
  EXPECT_EQ(run_tool({"vault", "show"}).out, init.out);
  EXPECT_EQ(run_tool({"vault", "pubkey"}).out, (*here)->pubkey_hex() + "\n");
  EXPECT_EQ(run_tool({"vault", "fp"}).out, (*here)->machine_fp_hash() + "\n");
}

// Without its protection key a vault cannot be opened; the refusal names the key file.
TEST(ProtoCliVaultPosix, AMissingProtectionKeyIsNamed) {
  TempDir tmp;
  const fs::path vault = tmp / "vault.dat";
  ASSERT_EQ(run_tool({"vault", "init", vault.string()}).exit_code, 0);
  const fs::path key = fs::path(std::getenv("XDG_CONFIG_HOME")) / "korvane" / "protect.key";
  ASSERT_TRUE(fs::exists(key));
  const fs::path kept = tmp / "protect.key";
  fs::rename(key, kept);
  for (const char* command : {"show", "init"}) {
    SCOPED_TRACE(command);
    const auto r = run_tool({"vault", command, vault.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "dpapi error: CryptUnprotectData failed with Win32 error 13 (the protection key " + key.string() +
                         " is missing: the vault was sealed under a key that is gone, and cannot be opened without "
                         "it)\n");
    fs::remove(key);  // init made a new one
  }
  fs::rename(kept, key);
  EXPECT_EQ(run_tool({"vault", "show", vault.string()}).exit_code, 0);
}

TEST(ProtoCliVaultPosix, AccountsFromStandardInput) {
  TempDir tmp;
  korvane::testing::write_file(tmp / "accounts.json", R"({"accounts":[{"username":"Alex","is_microsoft":false}]})");
  korvane::testing::write_file(tmp / "account.json", R"({"username":"Steve","is_microsoft":true,"uuid":"u"})");
  const std::string exe = KORVANE_PROTO_EXE;
  // The shell supplies the input redirection. It runs in the temporary folder, so the scripts can
  // use bare file names; if it cannot start, the empty result lets the later checks fail normally.
  auto sh = [&](const std::string& script) {
    auto r = korvane::testing::run_process("/bin/sh", {"-c", script}, {.cwd = tmp.path(), .env = {}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : korvane::testing::ProcessResult{};
  };
  auto r = sh("'" + exe + "' accounts grant < accounts.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"kind\":\"offline\",\"username\":\"Alex\"}\n");
  // Steve is appended after Alex, so the index is 1 and the selection moves from 0 to 1.
  r = sh("'" + exe + "' accounts upsert-microsoft account.json - < accounts.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1\n{\"version\":1,\"selected\":1,\"accounts\":[{\"username\":\"Alex\"")) << r.out;
  // The roles are swapped: now ACCOUNT comes from standard input and the record from a file.
  r = sh("'" + exe + "' accounts upsert-microsoft - accounts.json < account.json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("1\n")) << r.out;
}

}  // namespace
}  // namespace korvane::proto_cli
