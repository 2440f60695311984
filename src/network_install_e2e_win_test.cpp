// SPDX-License-Identifier: Apache-2.0
// The network install of KorvaneInstaller.exe under Wine: WinHTTP against the
// HTTPS test server on the deployment URL's loopback port (started on the host
// by a CTest fixture, its CA added to the Wine prefix's root store), serving
// trees laid out by the publisher library. Runs are "--silent": the exit status
// and the files tell the outcome; the exact messages are covered by the POSIX
// build's tests of the same code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "head_expiry.hpp"
#include "publisher.hpp"
#include "support/demo_deployment.hpp"
#include "support/demo_server_test.hpp"
#include "support/https_test_server.hpp"
#include "win32/https_fetch.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kSource = KORVANE_SOURCE_DIR;
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();
const std::string kBase(korvane::installer::deployment::kDownloadBaseUrl);

class NetworkInstallWin : public korvane::testing::DemoServerTest {
 protected:
  // `now` and `expires_in`: the head's issue time and lifetime (0: the clock, and 30 days).
  void publish(int build, std::int64_t now = 0, std::int64_t expires_in = 0) const {
    const fs::path launcher = tmp / ("launcher-" + std::to_string(build) + ".exe");
    write_file(launcher, "versioned launcher " + std::to_string(build));
    korvane::publisher::PublishOptions o;
    o.tree = server->root();
    o.root_launcher = kRootLauncher;
    o.launcher = launcher;
    o.build = build;
    o.release_seed = kSource / "testing/fixtures/keys/rel-202612.seed.hex";
    // These tests lay out trees: going back or over a published build is allowed.
    o.allow_downgrade = true;
    o.replace = true;
    o.now = now;
    if (expires_in != 0) o.expires_in = expires_in;
    auto r = korvane::publisher::publish(o);
    ASSERT_TRUE(r) << r.error();
  }

  int install(std::vector<std::string> extra = {}, const fs::path& exe = kInstaller) const {
    std::vector<std::string> args = {"--silent", "--target-dir", target.string(), "--no-shortcuts", "--no-launch"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = korvane::testing::run_process(exe, args);
    EXPECT_TRUE(r) << r.error();
    return r ? r->exit_code : -1;
  }

  bool fetched(std::string_view path) const {
    auto reqs = server->requests();
    return std::find(reqs.begin(), reqs.end(), path) != reqs.end();
  }
};

TEST_F(NetworkInstallWin, InstallsTheChannelsBuildThroughWinHttp) {
  publish(25);
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kRootLauncher));
  EXPECT_EQ(read_file(target / "launcher/25/korvane-launcher.exe"), "versioned launcher 25");
  EXPECT_NE(read_file(target / "state.json").find("\"active_build\": 25"), std::string::npos);
  EXPECT_TRUE(fetched("/channels/release.json"));
  EXPECT_TRUE(fetched("/manifests/launcher/release/25.json"));
}

TEST_F(NetworkInstallWin, RequestedBuildIsFetchedByNumber) {
  publish(7);
  publish(25);  // the head now names 25
  ASSERT_EQ(install({"--build", "7"}), 0);
  EXPECT_EQ(read_file(target / "launcher/7/korvane-launcher.exe"), "versioned launcher 7");
  EXPECT_FALSE(fs::exists(target / "launcher/25"));
}

// The head's lifetime: not interpreted by default; refused past its
// expires_at (beyond the clock skew) by an installer built to enforce it.
TEST_F(NetworkInstallWin, HeadExpiryIsEnforcedOnlyWhereTheDeploymentSetsIt) {
  const fs::path enforcing = KORVANE_ENFORCING_INSTALLER_EXE;
  const std::int64_t now = korvane::installer::unix_seconds_now();
  const struct {
    const char* name;
    std::int64_t issued_at;
    std::int64_t lifetime;
    int enforcing_exit;
  } cases[] = {
      {"valid for an hour", now, 3600, 0},
      {"expired within the clock skew", now - 3660, 3600, 0},
      {"expired", 1767225600, 3600, 1},  // 2026-01-01T00:00:00Z, for an hour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(25, c.issued_at, c.lifetime);
    fs::remove_all(target);
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(read_file(target / "launcher/25/korvane-launcher.exe"), "versioned launcher 25");
    fs::remove_all(target);
    EXPECT_EQ(install({}, enforcing), c.enforcing_exit);
    EXPECT_EQ(fs::exists(target / "launcher/25/korvane-launcher.exe"), c.enforcing_exit == 0);
  }
}

TEST_F(NetworkInstallWin, RefusedDownloadsWriteNothing) {
  publish(25);
  // A root launcher other than the pinned one: refused before the channel is read.
  server->put_file("download/KorvaneLauncher.exe", "some other launcher");
  EXPECT_EQ(install(), 1);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fetched("/channels/release.json"));

  // A manifest altered after signing.
  publish(25);
  std::string manifest = read_file(server->root() / "manifests/launcher/release/25.json");
  manifest[manifest.find("\"kid\"")] = ' ';
  server->put_file("manifests/launcher/release/25.json", manifest);
  EXPECT_EQ(install(), 1);
  EXPECT_FALSE(fs::exists(target));

  // Missing blob (404).
  publish(25);
  for (auto& e : fs::recursive_directory_iterator(server->root() / "v1")) {
    if (e.is_regular_file()) {
      fs::remove(e.path());
      break;
    }
  }
  EXPECT_EQ(install(), 1);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
