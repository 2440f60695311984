// SPDX-License-Identifier: Apache-2.0
// korvane-publish on a tree someone else could write to: a manifest's texts
// name no file outside the tree, a FIFO hangs nothing, an expired head is
// reported. Through the real executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <korvane_proto/crypto/base64.hpp>

#include "release_channel.hpp"
#include "support/demo_deployment.hpp"
#include "support/https_test_server.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using korvane::testing::bytes;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const fs::path kPublisher = KORVANE_PUBLISHER_EXE;
const fs::path kRelSeed = korvane::testing::fixture_seed("rel-202612");
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();

// Fixture of a tree to publish into and, beside it in the same temporary folder, a file that no
// command may touch. Each test builds its own state with publish_ok(), damages it with rewrite()
// or file system calls, and compares what the executable prints. googletest makes a new object per
// test, so nothing carries over from one to the next.
class HostileTree : public ::testing::Test {
 protected:
  // Declared first: members are initialised in this order, and the paths below are built from it.
  TempDir tmp;
  // Not created here: publish makes it, and the seed test relies on it not existing before that.
  // Not const either, since the expiry test points it at a server's folder.
  fs::path tree = tmp / "tree";
  fs::path outside = tmp / "outside";
  fs::path victim = outside / "victim.txt";

  // A skip in SetUp() keeps the test body from running, so no test goes on without the victim
  // file.
  void SetUp() override {
    if (!korvane::testing::pins_fixture_root_launcher())
      GTEST_SKIP() << "not the demo deployment";
    fs::create_directories(outside);
    write_file(victim, "not the tree's");
  }

  // A process that cannot be started is recorded as a failure and gives an empty result, so
  // callers can read the fields without a check. r.error() is evaluated only when the expectation
  // fails, that is, when there is an error to read.
  ProcessResult run(const std::vector<std::string>& args) const {
    auto r = korvane::testing::run_process(kPublisher, args);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  // The launcher's text carries the build number, so each build has a raw file and digest of its
  // own. ASSERT_EQ leaves only this helper: after a failed publish the test is marked failed but
  // its body still runs on.
  void publish_ok(int build, std::vector<std::string> extra = {}) const {
    write_file(tmp / "launcher.exe", "launcher " + std::to_string(build));
    std::vector<std::string> a = {"publish", "--tree", tree.string(), "--root-launcher", kRootLauncher.string(),
                                  "--launcher", (tmp / "launcher.exe").string(), "--build", std::to_string(build),
                                  "--release-seed", kRelSeed.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    auto r = run(a);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // substr(1) drops the leading slash of the resource path; with it, operator/ would discard
  // `tree` and give an absolute path.
  fs::path manifest(int build) const {
    return tree / korvane::installer::manifest_path(static_cast<std::uint64_t>(build)).substr(1);
  }

  // Rewrites a document's payload as `edit` leaves it, signed again with
  // `seed` (nullopt: the old signature stays, and no longer verifies).
  static void rewrite(const fs::path& doc, const std::function<void(nlohmann::ordered_json&)>& edit,
                      std::optional<fs::path> seed) {
    const std::string old = read_file(doc);
    // ordered_json keeps the members in the order they were read, so only what `edit` touches
    // changes in the document.
    auto env = nlohmann::ordered_json::parse(old);
    auto payload = nlohmann::ordered_json::parse(korvane::testing::envelope_payload(old));
    edit(payload);
    // Dumped once: the signature covers these exact bytes, so the same string has to be both
    // encoded and signed.
    const std::string text = payload.dump();
    env["payload_b64"] = crypto::base64_encode(bytes(text));
    if (seed) env["sig_b64"] = korvane::testing::envelope_signature_b64(*seed, text);
    write_file(doc, env.dump());
  }
};

// A manifest that names a file outside the tree as its blob: prune removes
// nothing and names the manifest, status does not look the file up.
TEST_F(HostileTree, ManifestTextsNameNoFileOutsideTheTree) {
  const std::string up = "../../../../outside/victim.txt";
  const struct {
    const char* name;
    std::string blob_sha256;
    // Decides which check refuses: a broken signature is reported first, though the digest text is
    // bad as well. Only a manifest signed again gets as far as the digest text's own refusal.
    bool signed_again;
    std::string refusal;  // after "{manifest} "
  } cases[] = {
      {"a tampered manifest", up, false,
       "does not verify (invalid signature): its blob is not known to be the release's; check it with verify, or "
       "give --trust; nothing was removed"},
      {"an absolute path, tampered", victim.string(), false,
       "does not verify (invalid signature): its blob is not known to be the release's; check it with verify, or "
       "give --trust; nothing was removed"},
      {"a signed manifest whose digest is a path", up, true,
       "names a blob that is no SHA-256 digest text; nothing was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new tree: the one before left build 1 rewritten and the head at build 3,
    // so publishing build 1 again would be a downgrade.
    fs::remove_all(tree);
    for (int b = 1; b <= 3; ++b) publish_ok(b);
    rewrite(manifest(1), [&](auto& p) { p["binary"]["blob_sha256"] = c.blob_sha256; },
            c.signed_again ? std::optional<fs::path>(kRelSeed) : std::nullopt);
    // A dry run has to refuse just as the real one does, with the same text and nothing on stdout,
    // not list removals that would then fail.
    for (const bool dry : {true, false}) {
      std::vector<std::string> a = {"prune", "--tree", tree.string(), "--keep", "2"};
      if (dry) a.push_back("--dry-run");
      auto r = run(a);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "korvane-publish: " + manifest(1).string() + " " + c.refusal + "\n");
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(victim), "not the tree's");
    EXPECT_TRUE(fs::exists(manifest(1)));

    auto st = run({"status", "--tree", tree.string(), "--json"});
    ASSERT_EQ(st.exit_code, 0) << st.err;
    // Builds are listed newest first: 3, 2, 1, so index 2 is build 1.
    const auto b1 = nlohmann::json::parse(st.out).at("builds").at(2);
    EXPECT_EQ(b1.at("build"), 1);
    EXPECT_EQ(b1.at("blob_present"), false);
    EXPECT_EQ(b1.at("blob_error"), "names no blob (its blob_sha256 is no SHA-256 digest text)");
    EXPECT_EQ(b1.at("signature") == "ok", c.signed_again);
    // A text that is no digest is reported through the build's blob_error alone; it does not also
    // count as a missing blob.
    EXPECT_EQ(nlohmann::json::parse(st.out).at("missing"), nlohmann::json::array());
  }

  // A blob folder that is a link out of the tree: what it holds is not pruned.
  fs::remove_all(tree);
  for (int b = 1; b <= 3; ++b) publish_ok(b);
  const std::string sha =
      nlohmann::json::parse(korvane::testing::envelope_payload(read_file(manifest(1)))).at("binary").at("blob_sha256");
  // Blobs lie in a folder named by the first two digits of their digest; that whole folder is
  // moved out and replaced by a link.
  const fs::path prefix = tree / "v1/blobs/sha256" / sha.substr(0, 2);
  fs::rename(prefix, outside / "moved");
  fs::create_directory_symlink(outside / "moved", prefix);
  // The manifest itself is intact here, so prune goes ahead and succeeds: it removes the manifest
  // of build 1 but leaves the blob behind the link.
  auto r = run({"prune", "--tree", tree.string(), "--keep", "2", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(outside / "moved" / sha)) << "a file outside the tree stays";
  EXPECT_FALSE(fs::exists(manifest(1)));
}

// A FIFO where the tools expect a file: each refuses it in one line, at once.
TEST_F(HostileTree, AFifoHangsNoCommand) {
  publish_ok(4);
  publish_ok(6);
  // Build 5 fills the gap between 4 and 6. Opening a FIFO to read blocks until a writer comes, and
  // none does, so a command that simply opened it would never return.
  ASSERT_EQ(::mkfifo(manifest(5).c_str(), 0644), 0);
  auto st = run({"status", "--tree", tree.string(), "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  // Newest first again: 6, 5, 4, so index 1 is the FIFO.
  EXPECT_EQ(nlohmann::json::parse(st.out).at("builds").at(1).at("error"),
            manifest(5).string() + ": not a regular file (a FIFO)");
  auto all = run({"verify", "--all", "--tree", tree.string()});
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err, "korvane-publish: 1 of 3 builds fail (5)\n");
  EXPECT_NE(all.out.find("build 5: Failed to read launcher manifest: " + manifest(5).string() +
                         ": not a regular file (a FIFO)"),
            std::string::npos)
      << all.out;
  // Only build 6 would be kept, yet one unreadable manifest stops the whole prune.
  auto pr = run({"prune", "--tree", tree.string(), "--keep", "1"});
  EXPECT_EQ(pr.exit_code, 1);
  EXPECT_EQ(pr.err, "korvane-publish: " + manifest(5).string() + " cannot be read (" + manifest(5).string() +
                        ": not a regular file (a FIFO)), so the blobs it needs are not known; nothing was removed\n");

  // The channel head, read while publish holds the tree's lock.
  fs::remove(manifest(5));
  const fs::path head = tree / "channels/release.json";
  // mkfifo fails on a name that exists, so the real head has to go first.
  fs::remove(head);
  ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0);
  write_file(tmp / "launcher.exe", "launcher 7");
  auto p = run({"publish", "--tree", tree.string(), "--root-launcher", kRootLauncher.string(), "--launcher",
                (tmp / "launcher.exe").string(), "--build", "7", "--release-seed", kRelSeed.string()});
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_EQ(p.err, "korvane-publish: the current channel head " + head.string() + " cannot be read (" +
                       head.string() + ": not a regular file (a FIFO)), so this publish cannot be told from a "
                       "downgrade; give --allow-downgrade to publish over it\n");
  // The refusal comes while the lock is held; a lock file left behind would show that the error
  // path does not release it.
  EXPECT_FALSE(fs::exists(tree / ".korvane-publish.lock"));

  // A seed: a named FIFO or a device is refused; a pipe the tool is handed is not (see the pipe tests).
  const fs::path seed_fifo = tmp / "seed.fifo";
  ASSERT_EQ(::mkfifo(seed_fifo.c_str(), 0600), 0);
  // /dev/zero never reaches an end, so reading it whole would not finish either.
  for (const fs::path& seed : {seed_fifo, fs::path("/dev/zero")}) {
    // The head is still a FIFO: without --allow-downgrade its refusal could come in place of the
    // seed's.
    auto s = run({"publish", "--tree", tree.string(), "--root-launcher", kRootLauncher.string(), "--launcher",
                  (tmp / "launcher.exe").string(), "--build", "7", "--allow-downgrade", "--release-seed",
                  seed.string()});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.err, "korvane-publish: --release-seed " + seed.string() + ": not a regular file (" +
                         (seed == seed_fifo ? "a FIFO" : "a device") + ")\n");
  }
}

// One rule for seed files: a regular file of the user's own, owner-only.
TEST_F(HostileTree, SeedFilesOthersMayWriteAreRefused) {
  // A copy, so that changing mode and owner leaves the shared fixture seed alone.
  const fs::path seed = tmp / "rel.seed";
  write_file(seed, read_file(kRelSeed));
  write_file(tmp / "launcher.exe", "launcher 1");
  auto publish = [&] {
    return run({"publish", "--tree", tree.string(), "--root-launcher", kRootLauncher.string(), "--launcher",
                (tmp / "launcher.exe").string(), "--build", "1", "--release-seed", seed.string()});
  };
  // Any bit for group or others is enough, not just write: 0610 and 0601 grant execute alone.
  for (const mode_t mode : {0622, 0620, 0602, 0610, 0601}) {
    char text[8];
    // Four octal digits with the leading zero, as the tool prints the mode: 0622 gives "0622".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(text);
    ::chmod(seed.c_str(), mode);
    auto r = publish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: --release-seed " + seed.string() + ": its group or others may access it (mode " +
                         text + "); make it owner-only with chmod 600 " + seed.string() + "\n");
  }
  ::chmod(seed.c_str(), 0600);
  // Only root can give a file away, so this part runs only as root, and is passed over where chown
  // fails.
  if (::geteuid() == 0 && ::chown(seed.c_str(), 65534, 65534) == 0) {
    auto r = publish();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: --release-seed " + seed.string() +
                         ": it belongs to user 65534, not to the user running this tool (0)\n");
    // Back to root, or the last publish below would be refused for the owner.
    ASSERT_EQ(::chown(seed.c_str(), 0, 0), 0);
  }
  // The refused runs created nothing, so the seed is checked before the tree is made.
  EXPECT_FALSE(fs::exists(tree));
  // Same arguments, with only mode and owner put right: the refusals above came from those alone.
  EXPECT_EQ(publish().exit_code, 0);
}

// A head past its expires_at: verify (tree and server) fails naming it,
// status marks it.
TEST_F(HostileTree, AnExpiredHeadFailsVerifyAndShowsInStatus) {
  if (auto why = korvane::testing::HttpsTestServer::unavailable_reason()) GTEST_SKIP() << *why;
  auto server = korvane::testing::HttpsTestServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  // The server serves the folder the commands write to, so --tree and --url see the same
  // documents.
  tree = server->root();
  publish_ok(3, {"--expires-in", "1h"});
  auto st = run({"status", "--tree", tree.string(), "--json"});
  EXPECT_EQ(nlohmann::json::parse(st.out).at("head").at("expired"), false);
  ASSERT_EQ(run({"verify", "--url", server->base_url()}).exit_code, 0);

  // In seconds: 20454 days of 86400 s after 1970-01-01. The test needs it to be in the past by the
  // machine's clock.
  const std::int64_t expired_at = 1767225600;  // 2026-01-01T00:00:00Z
  // Signed again with the release seed, so that the expiry and not the signature is what verify
  // reports.
  rewrite(tree / "channels/release.json", [&](auto& p) { p["expires_at"] = expired_at; }, kRelSeed);
  const std::string why = "Channel head expired at 2026-01-01T00:00:00Z (expires_at 1767225600); publish again to "
                          "renew it";
  for (const auto& where : {std::vector<std::string>{"--tree", tree.string()},
                            std::vector<std::string>{"--url", server->base_url()}}) {
    std::vector<std::string> a = {"verify"};
    a.insert(a.end(), where.begin(), where.end());
    auto v = run(a);
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_EQ(v.err, "korvane-publish: " + why + "\n");
    // The same arguments with the command swapped. Status reports the expiry as data and exits 0,
    // where verify fails.
    a[0] = "status";
    a.push_back("--json");
    st = run(a);
    ASSERT_EQ(st.exit_code, 0) << st.err;
    EXPECT_EQ(nlohmann::json::parse(st.out).at("head").at("expired"), true);
  }
  st = run({"status", "--tree", tree.string()});
  EXPECT_NE(st.out.find(", EXPIRED 2026-01-01T00:00:00Z\n"), std::string::npos) << st.out;
  // A new publish renews it.
  publish_ok(4);
  // Build 4 is above build 3, so it needed no --allow-downgrade, and its new head replaces the
  // expired one on the server too.
  EXPECT_EQ(run({"verify", "--url", server->base_url()}).exit_code, 0);
}

}  // namespace
