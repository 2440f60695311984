// SPDX-License-Identifier: Apache-2.0
// What the tree tools may touch of a tree, and the order of concurrent publishes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "publisher.hpp"
#include "support/demo_deployment.hpp"
#include "support/process.hpp"
#include "tree_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace pub = korvane::publisher;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Checks the path and digest guards on a scratch tree, then runs two publishes against one tree to
// see which of them wins. The guard tests are tables of input and expected verdict, with a link
// that leads out of the tree tried separately. The publish test starts its second publish from
// inside the first one's progress callback, so the overlap does not depend on timing. This digest
// of 64 'a' characters is the well-formed one the guard tests share.
const std::string kDigest(64, 'a');

TEST(TreeGuard, ADigestTextIsAFileNameOnlyInItsOneForm) {
  const struct {
    std::string text;
    bool digest;
  } cases[] = {{kDigest, true},
               {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
               {std::string(64, 'A'), false},
               {std::string(63, 'a'), false},
               {std::string(65, 'a'), false},
               {"../../" + std::string(58, 'a'), false},
               {"/etc/shadow", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(pub::is_digest_text(c.text), c.digest) << c.text;
}

TEST(TreeGuard, OnlyFilesThatResolveInsideTheirFolder) {
  TempDir tmp;
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree / "v1/blobs/sha256/aa");
  fs::create_directories(tree / "manifests/launcher/release");
  fs::create_directories(tmp / "outside");
  // The blob and manifest files are never created: only their folders exist, so the accepted rows
  // also show that a file need not exist to resolve inside. The last three rows are the folder
  // itself, a resource of another folder, and a name that merely begins with the folder's text.
  const struct {
    std::string resource;
    std::string_view folder;
    bool inside;
  } cases[] = {
      {"/v1/blobs/sha256/aa/" + kDigest, pub::kBlobFolder, true},
      {"/manifests/launcher/release/5.json", pub::kManifestFolder, true},
      {"/v1/blobs/sha256/../../../outside/victim.txt", pub::kBlobFolder, false},
      {"/v1/blobs/sha256/aa/../../../../outside/victim.txt", pub::kBlobFolder, false},
      {"/v1/blobs/sha256", pub::kBlobFolder, false},
      {"/manifests/launcher/release/5.json", pub::kBlobFolder, false},
      {"/v1/blobs/sha256x/aa", pub::kBlobFolder, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pub::tree_file_inside(tree, c.resource, c.folder).has_value(), c.inside) << c.resource;
  EXPECT_FALSE(pub::is_digest_text("../../../outside/victim.txt"));
  EXPECT_TRUE(pub::tree_file_inside(tree, korvane::installer::blob_path(kDigest), pub::kBlobFolder));

  // A prefix folder that links out of the tree: its blobs are not the tree's.
  std::error_code ec;
  fs::create_directory_symlink(tmp / "outside", tree / "v1/blobs/sha256/bb", ec);
  // Where the platform does not permit creating links, this part is left out rather than failed.
  if (!ec) {
    EXPECT_FALSE(pub::tree_file_inside(tree, korvane::installer::blob_path(std::string(64, 'b')), pub::kBlobFolder));
  }
}

// The order of builds is checked under the tree's lock before compressing:
// a publish started while another compresses waits for it (here: gives up at
// once) instead of overtaking it and having the first refused after all its
// work.
TEST(PublishOrder, TheLockIsHeldWhileTheLauncherCompresses) {
  const fs::path root = korvane::testing::fixture_root_launcher();
  if (!korvane::testing::pins_fixture_root_launcher())
    GTEST_SKIP() << "not the demo deployment";
  TempDir tmp;
  write_file(tmp / "launcher.exe", std::string(1 << 20, 'L'));
  pub::PublishOptions first;
  first.tree = tmp / "tree";
  first.root_launcher = root;
  first.launcher = tmp / "launcher.exe";
  first.build = 130;
  first.release_seed = korvane::testing::fixture_seed("rel-202612");
  first.level = 1;
  // Copied into the second publish below, which therefore gives up at once; a longer wait would
  // block inside the callback while the first publish still holds the lock.
  first.lock_timeout = std::chrono::milliseconds(0);
  std::optional<std::expected<pub::PublishResult, std::string>> second;
  first.progress = [&](std::uint64_t, std::uint64_t) {
    // Progress may be reported many times; only the first report starts the second publish.
    if (second) return;
    pub::PublishOptions o = first;
    // The copy also carries this callback. Left in place, it could start yet another publish,
    // because `second` stays empty until publish returns.
    o.progress = {};
    o.build = 131;
    second = pub::publish(o);
  };
  auto r = pub::publish(first);
  // Checked first because the later lines dereference `second`, which is empty if the callback
  // never ran.
  ASSERT_TRUE(second.has_value()) << "compression reported no progress";
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->release.build, 130);
  ASSERT_FALSE(second->has_value());
  EXPECT_NE(second->error().find("still holds its lock"), std::string::npos) << second->error();
  // The tree must hold build 130 complete and verifiable, with no trace of 131 as its head.
  auto v = pub::verify_tree(first.tree, std::nullopt);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->build, 130);
}

}  // namespace
