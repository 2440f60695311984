// SPDX-License-Identifier: Apache-2.0
// Vaults of another user (POSIX): a child process under another uid makes
// and reads vaults with its own protection key. Needs root to switch users.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <korvane_proto/vault/device_vault.hpp>

#include "support/posix.hpp"
#include "support/process.hpp"

namespace korvane_proto::vault {
namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::TempDir;

std::string outcome(const std::expected<std::optional<DeviceVaultData>, ProtoError>& r) {
  if (!r) return r.error().display();
  return *r ? "vault " + (*r)->pubkey_hex() : "no vault";
}
std::string outcome(const std::expected<DeviceVaultData, ProtoError>& r) {
  return r ? "vault " + r->pubkey_hex() : r.error().display();
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user \"nobody\" to run a child as";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The other user's own protection key and lock folders, and a folder of
    // theirs where vaults of both users lie.
    for (const fs::path& p : {config(), runtime(), shared()}) {
      fs::create_directory(p);
      ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0) << p;
      ASSERT_EQ(::chmod(p.c_str(), 0700), 0) << p;
    }
  }

  [[nodiscard]] fs::path config() const { return tmp_ / "their-config"; }
  [[nodiscard]] fs::path runtime() const { return tmp_ / "their-runtime"; }
  [[nodiscard]] fs::path shared() const { return tmp_ / "their-folder"; }

  // Runs `body` in a child under the other user; returns its lines.
  std::vector<std::string> as_other_user(const std::function<std::vector<std::string>()>& body) {
    return korvane::testing::lines_as_user(uid_, gid_, [&] {
      ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
      return body();
    });
  }

  TempDir tmp_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

constexpr const char* kCannotOpen = "dpapi error: CryptUnprotectData failed with Win32 error 13";

TEST_F(OtherUser, TheirVaultIsADpapiErrorForUsAndStaysAsItIs) {
  const fs::path theirs = shared() / "vault.dat";
  const auto made = as_other_user([&] {
    return std::vector<std::string>{outcome(device_vault::load_or_create(theirs)), outcome(device_vault::load(theirs))};
  });
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[0].starts_with("vault ")) << made[0];
  EXPECT_EQ(made[1], made[0]);  // they read back their own
  const std::string before = read_file(theirs);
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(outcome(device_vault::load(theirs)), kCannotOpen);
  EXPECT_EQ(outcome(device_vault::load_or_create(theirs)), kCannotOpen);
  EXPECT_EQ(read_file(theirs), before);

  // And still theirs: they open it as before.
  EXPECT_EQ(as_other_user([&] { return std::vector<std::string>{outcome(device_vault::load(theirs))}; }),
            std::vector<std::string>{made[0]});
}

TEST_F(OtherUser, OurVaultIsRefusedToThemAndNeverReplaced) {
  // Ours in their folder: private (0600, as saved) and, as a copy, readable.
  const fs::path ours = shared() / "vault.dat";
  const fs::path readable = shared() / "readable.dat";
  auto created = device_vault::load_or_create(ours);
  ASSERT_TRUE(created) << created.error().display();
  fs::copy_file(ours, readable);
  ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
  const std::string sealed = read_file(ours);

  const auto seen = as_other_user([&] {
    return std::vector<std::string>{
        outcome(device_vault::load(ours)), outcome(device_vault::load_or_create(ours)),
        outcome(device_vault::load(readable)), outcome(device_vault::load_or_create(readable)),
    };
  });
  const std::string denied = "io error: Permission denied (os error 13)";
  EXPECT_EQ(seen, (std::vector<std::string>{denied, denied, kCannotOpen, kCannotOpen}));
  EXPECT_EQ(read_file(ours), sealed);
  EXPECT_EQ(read_file(readable), sealed);
  EXPECT_EQ(outcome(device_vault::load(ours)), "vault " + created->pubkey_hex());
}

}  // namespace
}  // namespace korvane_proto::vault
