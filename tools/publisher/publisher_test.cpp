// SPDX-License-Identifier: Apache-2.0
// korvane-publish as a publisher runs it: the real executable, real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "support/demo_deployment.hpp"
#include "support/https_test_server.hpp"
#include "tree_files.hpp"
#include "support/process.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using korvane::testing::bytes;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The build has to supply this macro. Most checks below look at the program from outside: its exit
// status, its two output streams and the files it leaves in the tree.
const fs::path kPublisher = KORVANE_PUBLISHER_EXE;
// Signs by default in publish_args, which passes no --kid. That works because the publisher's own
// default key id is rel-202612, the id this fixture seed belongs to; a changed default breaks
// nearly every test here.
const fs::path kRelSeed = korvane::testing::fixture_seed("rel-202612");
const fs::path kRecSeed = korvane::testing::fixture_seed("rec-2026");
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();

// Expected digests are computed here from the content itself, so a wrong digest printed or stored
// by the publisher cannot agree with itself unnoticed.
std::string sha(const std::string& s) { return crypto::sha256_hex(bytes(s)); }

// Key files end in a line feed after their 64 hex digits. Only trailing line feeds and spaces go;
// a stray tab or carriage return stays and makes the later size checks fail.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The public half of a seed file, as 64 hex digits.
std::string public_hex(const fs::path& seed) {
  // Returning a value rules out ASSERT macros here, so a seed that does not parse records a
  // failure and yields an empty string, and the calling test goes on with that.
  auto key = crypto::Ed25519SigningKey::from_seed_text(read_file(seed));
  EXPECT_TRUE(key.has_value());
  return key ? crypto::hex_encode(key->public_key()) : std::string();
}

// The payload of an envelope document, as JSON.
nlohmann::json payload_of(const std::string& document) {
  // The result is a plain json value, which sorts its members, so comparisons against it ignore
  // the order in which the publisher wrote them. Text that is not JSON throws, and the test then
  // fails.
  return nlohmann::json::parse(korvane::testing::envelope_payload(document));
}

// Every file below `dir` with its content (empty map: no such folder).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Two of these maps are equal only when the same relative paths hold the same bytes, so
  // comparing one from before a run with one from after shows added, removed and changed files,
  // leftover hidden ones included. Empty folders and file modes are not recorded.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator below would throw on a folder that does not exist, and many tests start before
  // the first publish has created the tree.
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

// Gives each test its own temporary folder, a small launcher to publish and helpers that build
// command lines and run them. The tree folder is deliberately not created in SetUp, so a test can
// check that a refused or dry run did not create it. The members initialise in the order they are
// declared: tmp must stay first, because tree and launcher are built from its path.
class Publisher : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path tree = tmp / "tree";
  fs::path launcher = tmp / "korvane-launcher.exe";
  // 24 bytes of script and 3000 equal bytes make 3024 in total. The long run compresses well, so
  // the zstd blob clearly differs from the raw file.
  std::string launcher_content = "#!/bin/sh\necho launcher\n" + std::string(3000, 'L');

  void SetUp() override {
    write_file(launcher, launcher_content);
    // The expected messages name the fixture key ids and the fixture root launcher's digest, so
    // they hold only in a build that pins them. A skip in SetUp also keeps the test body from
    // running.
    if (!korvane::testing::pins_fixture_root_launcher() || !korvane::testing::pins_fixture_keys())
      GTEST_SKIP() << "not the demo deployment: this build pins other keys or another root launcher";
  }

  ProcessResult run(std::vector<std::string> args) const {
    // The streamed r.error() is evaluated only when the expectation fails, which matters because
    // an expected that holds a value has no error to read. If the process cannot be started, the
    // caller gets a default ProcessResult and its own checks run on that.
    auto r = korvane::testing::run_process(kPublisher, args);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  // publish of `build` with the release fixture key, plus `extra` (an
  // "--release-seed" in `extra` replaces the default one).
  std::vector<std::string> publish_args(int build, std::vector<std::string> extra = {}) const {
    // The order of these arguments is relied on elsewhere: index 3 and 4 are --root-launcher and
    // its value, 5 and 6 are --launcher and its value. Tests that replace either one erase or
    // overwrite by position, so new options belong after them.
    std::vector<std::string> a = {"publish",    "--tree",          tree.string(), "--root-launcher",
                                  kRootLauncher.string(), "--launcher", launcher.string(),
                                  "--build",    std::to_string(build)};
    // An option given twice is a usage error, so the default seed must be left out when the caller
    // brings its own. The caller's arguments go last and leave the positions of the fixed ones
    // unchanged.
    if (std::find(extra.begin(), extra.end(), "--release-seed") == extra.end())
      a.insert(a.end(), {"--release-seed", kRelSeed.string()});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  void publish_ok(int build, std::vector<std::string> extra = {}) const {
    // A failed ASSERT leaves only this helper, not the test that called it. Standard error must be
    // empty too, so a warning or progress text written into a pipe counts as a failure.
    auto r = run(publish_args(build, std::move(extra)));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // Replaces the tree's head by its payload as `edit` leaves it, signed by
  // `seed` as `kid` (as another tool, or an older publisher, may have written it).
  void write_head(const std::function<void(nlohmann::ordered_json&)>& edit, const fs::path& seed = kRelSeed,
                  const std::string& kid = "rel-202612") const {
    // The ordered form keeps the members in their written order, so the new head differs from the
    // old one only where `edit` changed it. The launcher's build and manifest_sha256 stay, hence
    // the rewritten head still points at an existing manifest unless `edit` alters them.
    auto payload =
        nlohmann::ordered_json::parse(korvane::testing::envelope_payload(read_file(tree / "channels/release.json")));
    edit(payload);
    // Signing the edited payload anew is what makes the head acceptable again; a changed payload
    // under the old signature would fail at the signature check, before the edited members were
    // looked at.
    write_file(tree / "channels/release.json", korvane::testing::signed_document(seed, kid, payload.dump()));
  }

  nlohmann::json head_payload() const { return payload_of(read_file(tree / "channels/release.json")); }

  ProcessResult verify(std::vector<std::string> extra = {}) const {
    // Without further arguments this checks the build that the head names, against the keys and
    // root launcher digest pinned in this build. Pass --build, --trust or --context-hex in `extra`
    // to check something else.
    std::vector<std::string> a = {"verify", "--tree", tree.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  }
};

TEST_F(Publisher, PublishedTreeHasTheResourceLayoutAndVerifies) {
  publish_ok(42, {"--release-version", "2026.12.1"});

  // The root launcher is served byte for byte, since installers compare it with a pinned digest.
  EXPECT_EQ(read_file(tree / "download/KorvaneLauncher.exe"), read_file(kRootLauncher));
  const std::string manifest_doc = read_file(tree / "manifests/launcher/release/42.json");
  const std::string head_doc = read_file(tree / "channels/release.json");
  auto manifest = payload_of(manifest_doc);
  auto head = payload_of(head_doc);

  // kid and schema_version sit in the outer envelope next to the encoded payload, so they are read
  // from the document itself and not through payload_of.
  EXPECT_EQ(nlohmann::json::parse(manifest_doc).at("kid"), "rel-202612");
  EXPECT_EQ(nlohmann::json::parse(manifest_doc).at("schema_version"), 1);
  EXPECT_EQ(manifest.at("artifact"), "launcher");
  EXPECT_EQ(manifest.at("channel"), "release");
  EXPECT_EQ(manifest.at("os"), "windows");
  EXPECT_EQ(manifest.at("arch"), "x86_64");
  EXPECT_EQ(manifest.at("version"), "2026.12.1");
  EXPECT_EQ(manifest.at("build_number"), 42);
  const auto& bin = manifest.at("binary");
  EXPECT_EQ(bin.at("filename"), "korvane-launcher.exe");
  EXPECT_EQ(bin.at("compression"), "zstd");
  // The raw digest and size describe the launcher before compression. The blob digest and size
  // further down describe the stored bytes, and with zstd the two pairs differ.
  EXPECT_EQ(bin.at("raw_sha256"), sha(launcher_content));
  EXPECT_EQ(bin.at("raw_size"), launcher_content.size());

  const std::string blob_sha = bin.at("blob_sha256");
  // A blob is stored under its own digest, in a folder named by the first two digits: a digest
  // starting with ab12 lies at v1/blobs/sha256/ab/ab12 and so on. Reading from the derived path
  // therefore also checks the layout.
  const std::string blob = read_file(tree / "v1/blobs/sha256" / blob_sha.substr(0, 2) / blob_sha);
  EXPECT_EQ(sha(blob), blob_sha);
  EXPECT_EQ(bin.at("blob_size"), blob.size());
  // Decompressing with the installer's own routine proves that the stored blob gives back the
  // launcher, which matching digests of the compressed bytes alone would not show.
  auto raw = korvane::installer::zstd_decompress_all(bytes(blob));
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(std::string(raw->begin(), raw->end()), launcher_content);

  EXPECT_EQ(head.at("channel"), "release");
  EXPECT_EQ(head.at("launcher").at("build_number"), 42);
  // The head fixes the manifest by the digest of the whole signed document as served, envelope and
  // signature included, not by that of the payload. Signing the same payload with another key thus
  // changes this value.
  EXPECT_EQ(head.at("launcher").at("manifest_sha256"), sha(manifest_doc));
  EXPECT_EQ(head.at("revoked_kids"), nlohmann::json::array());
  EXPECT_LT(head.at("issued_at").get<std::int64_t>(), head.at("expires_at").get<std::int64_t>());

  // Served files are public, and the atomic writes leave no temporaries behind.
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    // Names that start with a dot are the sign of a leftover: the publisher's temporary files and
    // its lock file would both be caught here.
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    // Exactly mode 0644 is expected, so that a web server running as another user can read the
    // files while only the owner can write them. The mask drops special bits such as set-user-id
    // before the comparison.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << e.path();
  }

  auto v = verify();
  EXPECT_EQ(v.exit_code, 0) << v.err;
  // The whole line is compared, with the raw size and digest, so any change to the summary's
  // wording has to be made here as well.
  EXPECT_EQ(v.out, "ok: launcher build 42 (" + std::to_string(launcher_content.size()) + " bytes, sha256 " +
                       sha(launcher_content) +
                       ", zstd), head signed by rel-202612, manifest signed by rel-202612, revoked: none\n");
}

// A publish is checked as this build's installer would check it before the
// head goes live: a release the installer refuses is refused, with the
// installer's message, and the served tree stays as it was.
TEST_F(Publisher, APublishTheInstallerWouldRefuseLeavesTheTreeAsItWas) {
  const std::string rec = kRecSeed.string();
  const fs::path other_seed = tmp / "other.seed.hex";
  // A freshly generated key belongs to no pinned key id, which makes it the seed that the checking
  // installer cannot trust.
  ASSERT_EQ(run({"keygen", "--out-seed", other_seed.string(), "--out-pub", (tmp / "other.pub").string()}).exit_code, 0);
  const fs::path other_root = tmp / "OtherLauncher.exe";
  write_file(other_root, "another root launcher");
  // Each message is the full text after the program's name and is compared exactly. The first case
  // passes the early option checks and fails only when the staged tree is checked: the head
  // revokes the key that signed the manifest beside it.
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {"a head from the revocation key revoking the release key",
       {"--head-seed", rec, "--head-kid", "rec-2026", "--revoke", "rel-202612"},
       "Invalid launcher manifest signature: revoked key id: rel-202612"},
      {"an unpinned release seed", {"--release-seed", other_seed.string()},
       "--release-seed " + other_seed.string() + ": its public key " + public_hex(other_seed) +
           " is not the key trusted for --kid rel-202612 (" + public_hex(kRelSeed) + "); no trusted key id has it"},
      {"an unpinned key id", {"--kid", "rel-1999"},
       "--kid rel-1999: the checking installer trusts no key with this id (it trusts rel-202612,rec-2026); a typo?"},
      {"an unpinned head key id", {"--head-seed", rec, "--head-kid", "rec-2062"},
       "--head-kid rec-2062: the checking installer trusts no key with this id (it trusts rel-202612,rec-2026); a "
       "typo?"},
      {"a root launcher other than the pinned one", {"--root-launcher", other_root.string()},
       "--root-launcher " + other_root.string() + ": its SHA-256 " + sha("another root launcher") +
           " is not the pinned root launcher's digest " + sha(read_file(kRootLauncher)) +
           ", so no installer of this deployment would accept it (--root-launcher-sha256 checks against another)"},
      {"a head that revokes its own signer", {"--head-seed", rec, "--head-kid", "rec-2026", "--revoke", "rec-2026"},
       "--revoke rec-2026: the new channel head is signed by rec-2026, and a key cannot revoke itself; sign the head "
       "with another key that may revoke"},
      {"a launcher that is not there", {"--launcher", (tmp / "absent.exe").string()},
       "--launcher: io error: " + (tmp / "absent.exe").string() + ": No such file or directory (os error 2)"},
  };
  // Both starting points matter. On an empty tree a refusal must not even create the folder, and
  // over build 41 it must leave the served release in place and working.
  for (const bool into_empty_tree : {true, false}) {
    fs::remove_all(tree);
    if (!into_empty_tree) publish_ok(41);
    const auto before = snapshot(tree);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (into_empty_tree ? ", empty tree" : ", over build 41"));
      auto args = publish_args(42, c.extra);
      // The default pair has to go before the case's own option can be used, because a repeated
      // option would be refused as a usage error with status 2 and hide the refusal under test. No
      // case replaces both pairs, so the second erase can rely on unshifted positions.
      if (std::find(c.extra.begin(), c.extra.end(), "--root-launcher") != c.extra.end())
        args.erase(args.begin() + 3, args.begin() + 5);  // the default --root-launcher
      if (std::find(c.extra.begin(), c.extra.end(), "--launcher") != c.extra.end())
        args.erase(args.begin() + 5, args.begin() + 7);  // the default --launcher
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "korvane-publish: " + c.message + "\n");
      EXPECT_EQ(r.out, "");
      // The maps are compared inside EXPECT_TRUE, so a mismatch prints the short note and not the
      // content of whole binaries.
      EXPECT_TRUE(snapshot(tree) == before) << "a refused publish must leave the tree as it was";
      EXPECT_EQ(fs::exists(tree), !into_empty_tree);
    }
    if (!into_empty_tree) {
      auto v = verify();
      EXPECT_EQ(v.exit_code, 0) << v.err;
      EXPECT_TRUE(v.out.starts_with("ok: launcher build 41 (")) << v.out;
    }
  }
}

TEST_F(Publisher, MovingTheChannelBackOrRepublishingNeedsItsOption) {
  // These are only path texts, built while the tree does not exist yet. The cases capture them and
  // use them after build 42 has been published.
  const std::string m42 = (tree / "manifests/launcher/release/42.json").string();
  const std::string head_file = (tree / "channels/release.json").string();
  const struct {
    const char* name;
    // Runs between the publish of 42 and the snapshot, so its own changes belong to the state that
    // a refusal must preserve. An empty function means that nothing is prepared.
    std::function<void()> before;  // after a publish of 42
    int build;
    std::vector<std::string> extra;
    // Only the start of the message is compared, because the refusal for an unreadable head goes
    // on with the parser's own text. Two rules show in the table: a copied manifest file is enough
    // to make build 50 count as published, and without a head there is no build to fall below, so
    // build 7 goes through.
    std::string refusal;  // "" when it publishes
  } cases[] = {
      {"a lower build", {}, 41, {},
       "build 41 is lower than build 42 that the channel head names; give --allow-downgrade to move the channel back"},
      {"a lower build, allowed", {}, 41, {"--allow-downgrade"}, ""},
      {"the same build", {}, 42, {},
       "build 42 is already published (the channel head names it); give --replace to publish it again"},
      {"the same build, replaced", {}, 42, {"--replace"}, ""},
      {"a higher build", {}, 43, {}, ""},
      {"a build whose manifest exists", [&] { fs::copy_file(m42, tree / "manifests/launcher/release/50.json"); }, 50,
       {}, "build 50 is already published (" + (tree / "manifests/launcher/release/50.json").string() +
               " exists); give --replace to publish it again"},
      {"a head that cannot be read", [&] { write_file(head_file, "{not json"); }, 43, {},
       "the current channel head " + head_file + " cannot be read ("},
      {"a head that cannot be read, allowed", [&] { write_file(head_file, "{not json"); }, 43, {"--allow-downgrade"},
       ""},
      {"no channel head", [&] { fs::remove(head_file); }, 7, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case keeps a build published by one case from making the next one look
    // like a republish or a downgrade.
    fs::remove_all(tree);
    publish_ok(42);
    // Calling an empty std::function throws, hence the test before the call.
    if (c.before) c.before();
    const auto before = snapshot(tree);
    auto r = run(publish_args(c.build, c.extra));
    // An allowed case has to move the head to exactly the requested build, even downwards from 42
    // to 41, and the result must still pass the installer's checks.
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(payload_of(read_file(head_file)).at("launcher").at("build_number"), c.build);
      EXPECT_EQ(verify().exit_code, 0);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with("korvane-publish: " + c.refusal)) << r.err;
      EXPECT_TRUE(snapshot(tree) == before);
    }
  }
}

// A revocation stays in force through later publishes until it is lifted by
// name, and only a head from a key that may revoke can carry it.
TEST_F(Publisher, RevocationsStayUntilLiftedAndNeedTheRevocationKey) {
  const std::string rec = kRecSeed.string();
  // Signs manifest and head alike with the revocation key. Both are needed once rel-202612 is
  // revoked: a manifest signed by the revoked key would be refused under that head, and a head
  // signed by the release key could not carry the revocation.
  const std::vector<std::string> by_rec = {"--release-seed", rec, "--kid", "rec-2026", "--head-seed", rec,
                                           "--head-kid", "rec-2026"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  publish_ok(4);
  // Build 4 was signed by the release key and build 5 revokes that key. The older manifest stays
  // in the tree unchanged, which lets the later checks show that a revocation reaches back to it.
  auto r = run(publish_args(5, with(by_rec, {"--revoke", "rel-202612", "--json"})));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // `revoked` lists the key ids that take effect and `declared_revoked` those that the head
  // states. They agree here because the head's signer may revoke.
  EXPECT_EQ(j.at("revoked"), nlohmann::json::array({"rel-202612"}));
  EXPECT_EQ(j.at("declared_revoked"), nlohmann::json::array({"rel-202612"}));

  // An ordinary publish would sign the head with the release key, which cannot carry the revocation.
  const auto before = snapshot(tree);
  // No --revoke is given, yet the publish is refused: the new head takes over the current head's
  // list, and the default signer may not revoke.
  r = run(publish_args(6));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "korvane-publish: the new channel head would declare revoked key ids (rel-202612) that take no effect in "
            "a head signed by rel-202612, which may not revoke; sign the head with the revocation key (--head-seed "
            "FILE --head-kid rec-2026), or lift them with --unrevoke KID\n");
  EXPECT_TRUE(snapshot(tree) == before);

  // The refused attempt wrote nothing, so number 6 is still free and needs no --replace. The
  // revocation is again not named on the command line, and it has to appear in the new head.
  r = run(publish_args(6, by_rec));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(", revoked: rel-202612"), std::string::npos) << r.out;
  EXPECT_EQ(head_payload().at("revoked_kids"), nlohmann::json::array({"rel-202612"}));
  // Nothing about build 4 has changed. Its manifest fails because the head of build 6 revokes the
  // key id that signed it.
  auto v = verify({"--build", "4"});
  EXPECT_EQ(v.err, "korvane-publish: Invalid launcher manifest signature: revoked key id: rel-202612\n");

  // Lifted by name, the release key's builds verify again.
  publish_ok(7, with(by_rec, {"--unrevoke", "rel-202612"}));
  EXPECT_EQ(head_payload().at("revoked_kids"), nlohmann::json::array());
  v = verify({"--build", "4"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_TRUE(v.out.ends_with(", revoked: none\n")) << v.out;
  // With the list empty, a plain publish signed by the release key works again.
  publish_ok(8);

  // Build 9 is above the head's build 8 in each case, so the downgrade guard cannot be what
  // refuses. The texts are compared as prefixes, which lets the last one stop before its advice.
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string refusal;
  } refusals[] = {
      {"a key id nobody trusts", with(by_rec, {"--revoke", "rel-20261"}),
       "--revoke rel-20261: no pinned or trusted key has this key id (a typo?)"},
      {"lifting what is not revoked", {"--unrevoke", "rec-2026"},
       "--unrevoke rec-2026: the current channel head does not revoke it (revoked: none)"},
      {"both at once", with(by_rec, {"--revoke", "rel-202612", "--unrevoke", "rel-202612"}),
       "key id rel-202612 is both revoked and unrevoked"},
      {"a revocation in a head from the release key", {"--revoke", "rec-2026"},
       "the new channel head would declare revoked key ids (rec-2026) that take no effect in a head signed by "
       "rel-202612"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto kept = snapshot(tree);
    r = run(publish_args(9, c.extra));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("korvane-publish: " + c.refusal)) << r.err;
    EXPECT_TRUE(snapshot(tree) == kept);
  }
}

// Members a publish does not manage pass to the new head unchanged.
TEST_F(Publisher, TheNewHeadKeepsWhatTheCurrentHeadCarries) {
  publish_ok(10);
  // The client target needs only the right shape: a build number and 64 hex digits. No client
  // manifest exists in the tree.
  const nlohmann::json client = {{"build_number", 77}, {"manifest_sha256", std::string(64, 'c')}};
  // Plays the part of another tool: min_required_build and client are members the publisher knows,
  // rollout is one it does not. The three must reach the head of build 11 through the publisher's
  // copy of the full payload, while the launcher's build number is replaced.
  write_head([&](nlohmann::ordered_json& h) {
    h["launcher"]["min_required_build"] = 9;
    h["client"] = client;
    h["rollout"] = {{"percent", 50}};
  });
  publish_ok(11);
  auto head = head_payload();
  EXPECT_EQ(head.at("launcher").at("build_number"), 11);
  EXPECT_EQ(head.at("launcher").at("min_required_build"), 9);
  EXPECT_EQ(head.at("client"), client);
  EXPECT_EQ(head.at("rollout"), (nlohmann::json{{"percent", 50}}));

  // A head from a key that may not revoke (written by another tool) declares
  // revocations that do not take effect: verify tells both apart.
  write_head([](nlohmann::ordered_json& h) { h["revoked_kids"] = {"rec-2026"}; });
  // The head is signed by the release key, so its declared revocation has no force. Verification
  // succeeds and reports the entry only as declared.
  auto v = verify({"--json"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  auto j = nlohmann::json::parse(v.out);
  EXPECT_EQ(j.at("revoked"), nlohmann::json::array());
  EXPECT_EQ(j.at("declared_revoked"), nlohmann::json::array({"rec-2026"}));
  v = verify();
  EXPECT_TRUE(v.out.ends_with(", revoked: none (declared: rec-2026; not in effect, the head's key may not revoke)\n"))
      << v.out;
  // The same list that verify tolerates stops the next publish, which would have to write it into
  // a head where it has no effect. Lifting it by name clears the way, and build 12 can be used
  // again because the refused run wrote nothing.
  auto r = run(publish_args(12));
  EXPECT_EQ(r.exit_code, 1) << "the head would carry revocations that take no effect";
  publish_ok(12, {"--unrevoke", "rec-2026"});
}

// Publishes into one tree take turns: each reads the head the one before it
// wrote, so the downgrade guard holds between them.
TEST_F(Publisher, PublishesIntoOneTreeTakeTurns) {
  publish_ok(5);
  const std::string lock_file = (tree / ".korvane-publish.lock").string();
  {
    // The test process takes the lock itself, so the publisher started below surely finds it held,
    // with no race to arrange. The lock lives until `held` goes out of scope at the end of this
    // block.
    auto held = korvane::publisher::TreeLock::acquire(tree, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error();
    // Taken while the lock is held, so a lock file present in the tree belongs to both snapshots
    // and does not count as a change.
    const auto before = snapshot(tree);
    auto r = run(publish_args(6, {"--lock-timeout", "0"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: another publish into " + tree.string() + " still holds its lock (" + lock_file +
                         ") after 0 s; try again when it has finished, or give a longer --lock-timeout\n");
    EXPECT_TRUE(snapshot(tree) == before);

    // On a terminal, the wait is told.
    const fs::path script = "/usr/bin/script";
    // The waiting message is shown only on a terminal, and script runs a command under a
    // pseudo-terminal. Its options keep it quiet, pass on the command's exit status and take the
    // command as one text; the recording goes to /dev/null.
    ASSERT_TRUE(fs::exists(script)) << "no " << script << " to give the publisher a terminal";
    std::string cmdline = "'" + kPublisher.string() + "'";
    // script hands the text to a shell, so each argument is put in single quotes. This holds as
    // long as no path contains a single quote itself.
    for (const auto& a : publish_args(6, {"--lock-timeout", "1"})) cmdline += " '" + a + "'";
    auto t = korvane::testing::run_process(script, {"-qec", cmdline, "/dev/null"});
    ASSERT_TRUE(t.has_value()) << t.error();
    // The test still holds the lock, so the publisher gives up after its one second. What it wrote
    // to its error stream arrives in t->out, because a terminal merges both streams.
    EXPECT_EQ(t->exit_code, 1);
    EXPECT_NE(t->out.find("waiting for another publish into " + tree.string() + " to finish"), std::string::npos)
        << t->out;
  }
  EXPECT_FALSE(fs::exists(lock_file)) << "released with its file";

  // Which of the three publishers gets the lock first is up to the scheduler, so the race is
  // repeated on a fresh tree and the checks accept any order.
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove_all(tree);
    publish_ok(5);
    std::map<int, ProcessResult> results;
    std::vector<std::thread> runs;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates beneath them.
    std::vector<ProcessResult> out(3);
    for (int i = 0; i < 3; ++i) runs.emplace_back([&, i] { out[i] = run(publish_args(6 + i, {"--json"})); });
    for (auto& t : runs) t.join();
    int previous = 5;
    for (int i = 0; i < 3; ++i) {
      // Losing is legitimate in one way only: a higher build got in first. If 8 wins the lock
      // first, 6 and 7 are both refused as lower.
      if (out[i].exit_code != 0) {
        EXPECT_EQ(out[i].exit_code, 1);
        EXPECT_NE(out[i].err.find("is lower than build"), std::string::npos) << out[i].err;
        continue;
      }
      results[6 + i] = out[i];
    }
    // The publishes that went through form one chain, each over the one before.
    for (const auto& [build, r] : results) {
      // The map yields the builds in rising order, which is also the order in which they can have
      // succeeded. For the lock order 6, 8, 7 the chain reads 5 to 6 to 8, with 7 refused; two
      // runs that read the same old head would break it.
      EXPECT_EQ(nlohmann::json::parse(r.out).at("previous_build"), previous) << "build " << build;
      previous = build;
    }
    // Build 8 can never be refused as lower, because no run in the race has a higher number, so it
    // must end the chain and be the build in the final head.
    EXPECT_EQ(previous, 8);
    EXPECT_EQ(head_payload().at("launcher").at("build_number"), 8);
    EXPECT_EQ(verify().exit_code, 0);
    EXPECT_FALSE(fs::exists(lock_file));
  }
}

TEST_F(Publisher, DryRunChecksAndWritesNothing) {
  auto r = run(publish_args(42, {"--dry-run"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("dry run: would publish build 42 into " + tree.string() + " (manifest ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("; checked, nothing written\n")) << r.out;
  // The first dry run meets no tree at all and must not create one, not even for a lock file.
  EXPECT_FALSE(fs::exists(tree));

  publish_ok(42);
  const auto before = snapshot(tree);
  // Over an existing build the dry run reads the current head, so the downgrade rule applies to it
  // just as to a real publish.
  EXPECT_EQ(run(publish_args(43, {"--dry-run"})).exit_code, 0);
  EXPECT_EQ(run(publish_args(43, {"--dry-run", "--kid", "rel-1999"})).err,
            "korvane-publish: --kid rel-1999: the checking installer trusts no key with this id (it trusts "
            "rel-202612,rec-2026); a typo?\n");
  EXPECT_EQ(run(publish_args(41, {"--dry-run"})).exit_code, 1) << "the same refusals";
  EXPECT_TRUE(snapshot(tree) == before);
}

TEST_F(Publisher, JsonSummaryLines) {
  auto p = run(publish_args(42, {"--json", "--compression", "none"}));
  ASSERT_EQ(p.exit_code, 0) << p.err;
  // One line feed in total: scripts can read the output as a single JSON record.
  ASSERT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 1) << p.out;
  auto pj = nlohmann::json::parse(p.out);
  EXPECT_EQ(pj.at("ok"), true);
  EXPECT_EQ(pj.at("command"), "publish");
  EXPECT_EQ(pj.at("dry_run"), false);
  EXPECT_EQ(pj.at("tree"), tree.string());
  EXPECT_EQ(pj.at("build"), 42);
  EXPECT_EQ(pj.at("raw_size"), launcher_content.size());
  EXPECT_EQ(pj.at("raw_sha256"), sha(launcher_content));
  // Without compression the blob is the launcher itself, so both digests and both sizes are the
  // same. That makes the expected blob values known without reading the tree.
  EXPECT_EQ(pj.at("blob_sha256"), sha(launcher_content));
  EXPECT_EQ(pj.at("compression"), "none");
  EXPECT_EQ(pj.at("manifest_sha256"), sha(read_file(tree / "manifests/launcher/release/42.json")));
  EXPECT_EQ(pj.at("head_kid"), "rel-202612");
  EXPECT_EQ(pj.at("revoked"), nlohmann::json::array());
  // On a first publish the member is present with the value null, not left out, so a reader can
  // look it up without testing for it. The next publish reports 42.
  EXPECT_TRUE(pj.at("previous_build").is_null());
  EXPECT_EQ(nlohmann::json::parse(run(publish_args(43, {"--json"})).out).at("previous_build"), 42);

  auto v = verify({"--json", "--build", "42"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  auto vj = nlohmann::json::parse(v.out);
  EXPECT_EQ(vj.at("ok"), true);
  EXPECT_EQ(vj.at("command"), "verify");
  EXPECT_EQ(vj.at("build"), 42);
  EXPECT_EQ(vj.at("manifest_kid"), "rel-202612");
  EXPECT_EQ(vj.at("blob_size"), launcher_content.size());

  // Failures: the same one line, and the message on stderr as always.
  const struct {
    // The first argument is also the expected `command` value. Status 1 stands for an operation
    // that failed and 2 for a command line that was refused; the missing tree fails at the root
    // launcher because that is the first resource checked.
    std::vector<std::string> args;
    int status;
    std::string error;
  } failures[] = {
      {{"verify", "--json", "--tree", (tmp / "none").string()}, 1,
       "Failed to read KorvaneLauncher.exe: io error: " + (tmp / "none/download/KorvaneLauncher.exe").string() +
           ": No such file or directory (os error 2)"},
      {{"verify", "--json"}, 2, "verify needs --tree or --url"},
      {{"publish", "--json", "--tree", tree.string()}, 2, "publish needs --root-launcher"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    auto r = run(f.args);
    EXPECT_EQ(r.exit_code, f.status);
    EXPECT_EQ(r.err, "korvane-publish: " + f.error + "\n");
    auto j = nlohmann::json::parse(r.out);
    // Comparing the whole object means that an added member fails the test as well as a missing or
    // wrong one.
    EXPECT_EQ(j, (nlohmann::json{{"ok", false}, {"command", f.args[0]}, {"exit_status", f.status}, {"error", f.error}}));
  }
}

TEST_F(Publisher, TrustOtherKeysForAnotherDeployment) {
  const fs::path seed = tmp / "dep.seed", pub = tmp / "dep.pub";
  const fs::path rseed = tmp / "dep-rec.seed", rpub = tmp / "dep-rec.pub";
  ASSERT_EQ(run({"keygen", "--out-seed", seed.string(), "--out-pub", pub.string()}).exit_code, 0);
  ASSERT_EQ(run({"keygen", "--out-seed", rseed.string(), "--out-pub", rpub.string()}).exit_code, 0);
  // --trust takes KID=KEY, so the line feed at the end of the public key file has to be removed
  // before the text is joined.
  const std::string rel_trust = "rel-9=" + trimmed(read_file(pub));
  const std::string rec_trust = "rec-9=" + trimmed(read_file(rpub));
  const std::vector<std::string> trust = {"--trust", rel_trust, "--trust-revoker", rec_trust};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  publish_ok(40, with({"--release-seed", seed.string(), "--kid", "rel-9"}, trust));
  // The signature is good, but the pinned keys have no rel-9. Verification stops at the head, and
  // the message names the unknown key id.
  EXPECT_EQ(verify().err, "korvane-publish: Invalid channel signature: unknown key id: rel-9\n");
  auto v = verify(trust);
  EXPECT_EQ(v.exit_code, 0) << v.err;
  // A plain --trust key may not revoke, a --trust-revoker key may.
  publish_ok(41, with({"--release-seed", rseed.string(), "--kid", "rec-9", "--head-seed", rseed.string(),
                       "--head-kid", "rec-9", "--revoke", "rel-9"},
                      trust));
  // Build 40's manifest was signed by rel-9, and the current head, signed by rec-9, revokes that
  // key. The revocation counts here because rec-9 was given as a revoker.
  v = verify(with({"--build", "40"}, trust));
  EXPECT_EQ(v.err, "korvane-publish: Invalid launcher manifest signature: revoked key id: rel-9\n");
  // Same tree and same two keys, but rec-9 is now trusted without the right to revoke. The head
  // still verifies, its revocation loses its force, and build 40 passes.
  v = verify(with({"--build", "40"}, {"--trust", rel_trust, "--trust", rec_trust}));
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_TRUE(v.out.ends_with("head signed by rec-9, manifest signed by rel-9, revoked: none (declared: rel-9; not in "
                              "effect, the head's key may not revoke)\n"))
      << v.out;

  // The context string and the root launcher's digest are the other deployment's too.
  fs::remove_all(tree);
  // The option wants 40 hex digits ending in 0a, that is 20 bytes with a line feed last. Any such
  // text will do if it differs from the pinned one.
  const std::string ctx = "4f544845522d4445504c4f594d454e542d56310a";
  const fs::path root = tmp / "OtherLauncher.exe";
  write_file(root, "other root launcher");
  auto args = with(publish_args(1, {"--release-seed", seed.string(), "--kid", "rel-9", "--context-hex", ctx,
                                    "--root-launcher-sha256", sha("other root launcher")}),
                   trust);
  // Index 4 is the value after --root-launcher in publish_args. The added options go at the end,
  // so the position still holds.
  args[4] = root.string();
  ASSERT_EQ(run(args).exit_code, 0);
  // Three checks each leave out or supply one part of the deployment: without the digest the root
  // launcher is refused, with everything the tree passes, and without the context string the
  // head's signature no longer matches, since the context is part of what is signed.
  EXPECT_EQ(verify(with({"--context-hex", ctx}, trust)).exit_code, 1) << "the pinned root launcher digest";
  v = verify(with({"--context-hex", ctx, "--root-launcher-sha256", sha("other root launcher")}, trust));
  EXPECT_EQ(v.exit_code, 0) << v.err;
  v = verify(with({"--root-launcher-sha256", sha("other root launcher")}, trust));
  EXPECT_EQ(v.err, "korvane-publish: Invalid channel signature: invalid signature\n");
}

TEST_F(Publisher, VerifyUrlChecksWhatTheServerServesAsTheInstallerFetchesIt) {
  // A machine where the test server cannot run skips this test and does not fail it.
  if (auto why = korvane::testing::HttpsTestServer::unavailable_reason()) GTEST_SKIP() << *why;
  auto server = korvane::testing::HttpsTestServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  // Publishing straight into the folder that the server serves makes each change to the tree
  // visible to the next request, with no copy step.
  tree = server->root();
  publish_ok(42);
  const std::string base = server->base_url();

  // A base URL with a trailing slash must behave like the one without it; joined carelessly, it
  // would request paths that start with two slashes.
  for (const std::string& url : {base, base + "/"}) {
    auto v = run({"verify", "--url", url});
    EXPECT_EQ(v.exit_code, 0) << v.err;
    EXPECT_TRUE(v.out.starts_with("ok: launcher build 42 (")) << v.out;
  }
  // The blob's path has to be worked out while the release is intact, because the file is deleted
  // below and its path is then expected in the messages.
  const std::string blob_sha = payload_of(read_file(tree / "manifests/launcher/release/42.json"))
                                   .at("binary")
                                   .at("blob_sha256");
  const std::string blob = "v1/blobs/sha256/" + blob_sha.substr(0, 2) + "/" + blob_sha;
  // status: a server lists nothing, so the head and the build it names.
  auto st = run({"status", "--url", base, "--json"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto sj = nlohmann::json::parse(st.out);
  EXPECT_EQ(sj.at("head").at("launcher_build"), 42);
  ASSERT_EQ(sj.at("builds").size(), 1u);
  EXPECT_EQ(sj.at("builds").at(0).at("blob_present"), true);
  EXPECT_EQ(sj.at("missing"), nlohmann::json::array());

  server->clear_requests();
  fs::remove(tree / blob);
  st = run({"status", "--url", base, "--json"});
  EXPECT_EQ(nlohmann::json::parse(st.out).at("missing"), nlohmann::json::array({"/" + blob}));
  // Drops the requests that status made, so the list compared below holds those of verify alone.
  server->clear_requests();
  auto v = run({"verify", "--url", base});
  EXPECT_EQ(v.exit_code, 1);
  EXPECT_EQ(v.err, "korvane-publish: Failed to download launcher binary: HTTP 404 downloading " + base + "/" + blob + "\n");
  // Fixes the order of the installer's fetches: root launcher, head, manifest, blob. Each is
  // requested once, and the failed blob is not tried a second time.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/download/KorvaneLauncher.exe", "/channels/release.json",
                                                          "/manifests/launcher/release/42.json", "/" + blob}));
}

TEST_F(Publisher, RoundTripVariants) {
  struct Case {
    const char* name;
    // Entry i is published as build 40 + i, so two entries give builds 40 and 41 with the head at
    // 41. An empty entry means a publish with the default options.
    std::vector<std::vector<std::string>> publishes;  // extra publish arguments, one run per entry (build 40 + i)
    std::vector<std::string> verify_extra;
    std::string expect;  // verify stdout prefix, or "korvane-publish: ..." on stderr
  };
  const std::string rec = kRecSeed.string();
  // The real release key under an id that this build does not pin. The publish succeeds because it
  // is told to trust that pair, and the plain verify afterwards fails on the key id alone.
  const std::string rel_as_other = "rel-1999=" + public_hex(kRelSeed);
  // Forty hex digits ending in 0a, as the option demands, so the publish is accepted and the
  // difference shows up only when a checker uses another context string.
  const std::string kOtherContext = "000102030405060708090a0b0c0d0e0f1011120a";
  const std::vector<Case> cases = {
      {"uncompressed", {{"--compression", "none"}}, {}, "ok: launcher build 40 ("},
      {"older build by --build", {{}, {}}, {"--build", "40"}, "ok: launcher build 40 ("},
      {"head names the newest", {{}, {}}, {}, "ok: launcher build 41 ("},
      {"revoked release key, manifest by the revocation key",
       {{"--release-seed", rec, "--kid", "rec-2026", "--head-seed", rec, "--head-kid", "rec-2026", "--revoke",
         "rel-202612"}},
       {}, "ok: launcher build 40 "},
      {"published for another key id", {{"--kid", "rel-1999", "--trust", rel_as_other}}, {},
       "korvane-publish: Invalid channel signature: unknown key id: rel-1999\n"},
      {"pinned kid, another key", {{"--release-seed", rec, "--trust", "rel-202612=" + public_hex(kRecSeed)}}, {},
       "korvane-publish: Invalid channel signature: invalid signature\n"},
      {"another context string", {{"--context-hex", kOtherContext}}, {},
       "korvane-publish: Invalid channel signature: invalid signature\n"},
      {"another context string, checked with it", {{"--context-hex", kOtherContext}}, {"--context-hex", kOtherContext},
       "ok: launcher build 40 ("},
      {"--build of an unpublished build", {{}}, {"--build", "77"}, "korvane-publish: Failed to read launcher manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    for (std::size_t i = 0; i < c.publishes.size(); ++i) {
      auto r = run(publish_args(static_cast<int>(40 + i), c.publishes[i]));
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto v = verify(c.verify_extra);
    // The start of the expected text decides which stream is examined: a success goes to standard
    // output with status 0, a failure to standard error with status 1 and nothing on standard
    // output.
    if (c.expect.starts_with("ok:")) {
      EXPECT_EQ(v.exit_code, 0) << v.err;
      EXPECT_TRUE(v.out.starts_with(c.expect)) << v.out;
    } else {
      EXPECT_EQ(v.exit_code, 1);
      EXPECT_TRUE(v.err.starts_with(c.expect)) << v.err;
      EXPECT_EQ(v.out, "");
    }
  }
}

TEST_F(Publisher, VerifyCatchesTampering) {
  struct Case {
    const char* name;
    // Receives a tree that holds builds 41 and 42, with the head at 42, and damages one thing in
    // it. Each damage should be caught by a different check, which the expected message
    // identifies.
    std::function<void(const fs::path& tree)> tamper;
    std::string expect;
  };
  // Reads the blob's path out of the manifest, so it must run before the manifest itself is
  // damaged.
  auto blob_of = [](const fs::path& t) {
    auto bin = payload_of(read_file(t / "manifests/launcher/release/42.json")).at("binary");
    std::string s = bin.at("blob_sha256");
    return t / "v1/blobs/sha256" / s.substr(0, 2) / s;
  };
  // One payload byte changed, signature kept.
  auto edit_manifest_payload = [](const fs::path& t) {
    const fs::path p = t / "manifests/launcher/release/42.json";
    auto env = nlohmann::json::parse(read_file(p));
    auto payload = crypto::base64_decode(env.at("payload_b64").get<std::string>()).value();
    std::string text(payload.begin(), payload.end());
    // With their quotes both words have nine characters, so the payload stays valid JSON of the
    // same length. What gives the edit away is the signature, not a parse error.
    text.replace(text.find("\"windows\""), 9, "\"linux__\"");
    env["payload_b64"] = crypto::base64_encode(bytes(text));
    write_file(p, env.dump());
  };
  const std::vector<Case> cases = {
      {"manifest payload edited", edit_manifest_payload,
       "Invalid launcher manifest signature: invalid signature"},
      {"manifest not JSON", [](const fs::path& t) { write_file(t / "manifests/launcher/release/42.json", "{"); },
       "Invalid launcher manifest JSON: "},
      {"head re-pointed", [](const fs::path& t) {
         const fs::path p = t / "channels/release.json";
         auto env = nlohmann::json::parse(read_file(p));
         // The new id belongs to another pinned key, so the head is not refused as signed by an
         // unknown key. The signature is checked against rec-2026's key and does not match.
         env["kid"] = "rec-2026";
         write_file(p, env.dump());
       },
       "Invalid channel signature: invalid signature"},
      {"manifest replaced by another build's",
       [](const fs::path& t) {
         // Build 41's manifest is properly signed and names a complete release, so signature and
         // blob checks would pass. Only its build number, 41 where 42 was asked for, shows the
         // swap.
         fs::copy_file(t / "manifests/launcher/release/41.json", t / "manifests/launcher/release/42.json",
                       fs::copy_options::overwrite_existing);
       },
       "Launcher manifest metadata mismatch"},
      {"blob byte flipped", [&](const fs::path& t) {
         auto p = blob_of(t);
         std::string b = read_file(p);
         // Flipping one bit always changes the byte, whatever its value, and leaves the size as
         // the manifest states it. So the digest has to catch the damage.
         b[b.size() / 2] ^= 0x01;
         write_file(p, b);
       },
       "Launcher blob SHA-256 mismatch (expected "},
      {"blob missing", [&](const fs::path& t) { fs::remove(blob_of(t)); }, "Failed to read launcher binary: "},
      {"root launcher replaced", [](const fs::path& t) { write_file(t / "download/KorvaneLauncher.exe", "other"); },
       "KorvaneLauncher.exe SHA-256 mismatch (expected " + sha(read_file(kRootLauncher)) + ", got " + sha("other") +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    publish_ok(41);
    publish_ok(42);
    c.tamper(tree);
    auto v = verify();
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_TRUE(v.err.starts_with("korvane-publish: " + c.expect)) << v.err;
    // A failure is reported as exactly one line, whichever step found it.
    EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 1) << v.err;
    EXPECT_EQ(v.out, "");
  }
}

// A digest failure names both digests: the manifest's and the one found.
TEST_F(Publisher, DigestFailuresNameTheExpectedAndTheActualDigest) {
  publish_ok(42);
  auto bin = payload_of(read_file(tree / "manifests/launcher/release/42.json")).at("binary");
  const std::string blob_sha = bin.at("blob_sha256");
  const fs::path blob = tree / "v1/blobs/sha256" / blob_sha.substr(0, 2) / blob_sha;
  // One byte is added while the file keeps its name, so the name still shows the expected digest
  // and the content has another one.
  write_file(blob, read_file(blob) + "x");
  auto v = verify();
  // The actual digest is computed from the altered file as it now lies in the tree. The full line
  // is compared, so a swap of the two digests would be noticed.
  EXPECT_EQ(v.err, "korvane-publish: Launcher blob SHA-256 mismatch (expected " + blob_sha + ", got " +
                       sha(read_file(blob)) + ")\n");

}

TEST_F(Publisher, KeygenWritesAPrivateSeedAndNeverPrintsIt) {
  const fs::path seed = tmp / "keys/new.seed.hex";
  const fs::path pub = tmp / "keys/new.pub.hex";
  fs::create_directories(tmp / "keys");
  auto r = run({"keygen", "--out-seed", seed.string(), "--out-pub", pub.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string seed_hex = trimmed(read_file(seed));
  const std::string pub_hex = trimmed(read_file(pub));
  ASSERT_EQ(seed_hex.size(), 64u);
  ASSERT_EQ(pub_hex.size(), 64u);
  // Exactly mode 0600: the publisher itself refuses a seed file that its group or others can
  // access, so any wider mode would make the new seed unusable.
  EXPECT_EQ(fs::status(seed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto seed_bytes = crypto::decode_hex_32(seed_hex);
  ASSERT_TRUE(seed_bytes.has_value());
  // Derives the public key again from the stored seed. This ties the two files together, which
  // their matching lengths alone would not.
  auto derived = crypto::ed25519_public_key_from_seed(*seed_bytes);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(crypto::hex_encode(*derived), pub_hex);
  // The public key is meant to be shown; the seed must not appear in the output, because terminals
  // and build logs keep what is printed.
  EXPECT_NE(r.out.find(pub_hex), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(seed_hex), std::string::npos);
  EXPECT_EQ(r.err, "");

  // Refuses to overwrite either file, and writes nothing then.
  for (const auto& [s, p] : std::vector<std::pair<fs::path, fs::path>>{{seed, tmp / "keys/other.pub"},
                                                                         {tmp / "keys/other.seed", pub}}) {
    // In each round one of the two files exists and the other does not. The second round is the
    // telling one: the seed path is free, yet no seed may remain there when the public key file is
    // already present.
    auto again = run({"keygen", "--out-seed", s.string(), "--out-pub", p.string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already exists; refusing to overwrite it"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(tmp / "keys/other.pub"));
    EXPECT_FALSE(fs::exists(tmp / "keys/other.seed"));
  }
  EXPECT_EQ(trimmed(read_file(seed)), seed_hex);

  // The new key publishes for an installer that trusts it; this build's pinned keys do not know it.
  auto p = run(publish_args(5, {"--release-seed", seed.string(), "--trust", "rel-202612=" + pub_hex}));
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out.find(seed_hex), std::string::npos);
  // Checks the signature by hand, without the publisher's own verify. The envelope holds payload
  // and signature in Base64.
  auto head = nlohmann::json::parse(read_file(tree / "channels/release.json"));
  auto sig = crypto::base64_decode(head.at("sig_b64").get<std::string>()).value();
  auto payload = crypto::base64_decode(head.at("payload_b64").get<std::string>()).value();
  // The signed message is the 20-byte context string followed directly by the decoded payload
  // bytes, not by their Base64 text. A signature made for one context therefore does not verify
  // under another.
  std::vector<std::uint8_t> signed_bytes(korvane_proto::deployment::kEnvelopeContext.begin(),
                                         korvane_proto::deployment::kEnvelopeContext.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  EXPECT_TRUE(crypto::ed25519_verify_strict(*derived, signed_bytes, sig).has_value());
  // The head says rel-202612, but this build pins a different key under that id, so the key is
  // known and the signature is wrong.
  auto v = verify();
  EXPECT_EQ(v.err, "korvane-publish: Invalid channel signature: invalid signature\n");
}

TEST_F(Publisher, ABadSeedFileIsNamedButNotQuoted) {
  // 64 characters that are neither hex nor Base64 of 32 bytes: the library's
  // decoder would quote a byte of it.
  const std::string secretish = std::string(63, 'q') + "!";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"not a seed", secretish}, {"empty", ""}, {"too short", "abcd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "bad.seed", c.content);
    // Owner-only access gets the file past the mode check, so what is refused is the content.
    fs::permissions(tmp / "bad.seed", fs::perms::owner_read | fs::perms::owner_write);
    auto r = run(publish_args(3, {"--release-seed", (tmp / "bad.seed").string()}));
    EXPECT_EQ(r.exit_code, 1);
    // The exact comparison is what shows that nothing of the content is quoted: any extra
    // character in the message would fail it.
    EXPECT_EQ(r.err, "korvane-publish: --release-seed " + (tmp / "bad.seed").string() +
                         ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)\n");
    EXPECT_FALSE(fs::exists(tree));
  }
}

// The blob's limit is known before compressing: a launcher whose blob would
// pass it is refused as soon as that shows, whatever its raw size.
TEST_F(Publisher, ALauncherOverTheBlobLimitIsRefusedEarly) {
  // 64 shifted left by 20 is 67108864, the byte limit named in the messages. The noise is 8 MiB
  // larger, 75497472 bytes.
  const std::uint64_t cap = 64u << 20;
  std::string noise(cap + (8u << 20), '\0');
  // A simple xorshift generator with a fixed start value: the bytes are the same in each run and
  // look random enough that zstd cannot shrink them below the limit. The state must not be zero,
  // or it would stay zero for ever.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write_file(launcher, noise);
  // Swapping with an empty string releases the 72 MiB before the publisher starts and needs memory
  // of its own.
  std::string().swap(noise);
  // The fastest level is enough, because noise does not get smaller at a higher one.
  auto r = run(publish_args(3, {"--level", "1"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("korvane-publish: the launcher blob would be over the installer's 67108864-byte "
                                "limit (zstd level 1 passed it after "))
      << r.err;
  // Only the beginning and the end are compared. The count between them, how much had been read
  // when the limit was passed, depends on how the compressor puts out its data.
  EXPECT_TRUE(r.err.ends_with(" of the launcher's " + std::to_string(cap + (8u << 20)) +
                              " bytes); a larger blob cannot be installed\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(tree));

  // Uncompressed, the size alone decides, before anything is read.
  fs::resize_file(launcher, 100u << 20);
  // The file has been grown to 100 MiB, 104857600 bytes. Without compression blob and launcher
  // have the same size, so the message gives that number and no progress count.
  r = run(publish_args(3, {"--compression", "none"}));
  EXPECT_EQ(r.err, "korvane-publish: the launcher blob would be over the installer's 67108864-byte limit "
                   "(uncompressed, the launcher's 104857600 bytes); a larger blob cannot be installed\n");
  // A large launcher that compresses well is fine.
  write_file(launcher, "");
  // Emptying the file first and then growing it leaves 80 MiB of zeros. The raw size is above the
  // limit, but the compressed blob is tiny, which shows that the limit applies to the blob and not
  // to the launcher.
  fs::resize_file(launcher, 80u << 20);
  publish_ok(3, {"--level", "3", "--json"});
  EXPECT_EQ(payload_of(read_file(tree / "manifests/launcher/release/3.json")).at("binary").at("raw_size"), 80u << 20);
}

// Seeds as an operator keeps them: from a secret store through a pipe or
// standard input, in owner-only files, and checked against the key id they
// sign for before anything is staged.
TEST_F(Publisher, SeedsFromPipesAndPrivateFilesThatMatchTheirKeyId) {
  // Arguments that start with "<(" stay unquoted so that the shell performs the process
  // substitution; quoted, they would reach the publisher as literal file names.
  auto quoted = [](const std::vector<std::string>& args) {
    std::string line = "'" + kPublisher.string() + "'";
    for (const auto& a : args) line += a.starts_with("<(") ? " " + a : " '" + a + "'";
    return line;
  };
  auto shell = [&](const std::string& line) {
    // Process substitution belongs to bash and is not part of a plain POSIX shell, so bash is
    // named outright.
    auto r = korvane::testing::run_process("/bin/bash", {"-c", line});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  };
  auto args = publish_args(1, {"--release-seed", "<(cat '" + kRelSeed.string() + "')"});
  auto r = shell(quoted(args));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = shell(quoted(publish_args(2, {"--release-seed", "-"})) + " < '" + kRelSeed.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One seed comes through a pipe and the other from standard input, so both signers can be
  // supplied in one run without a file on disk. Two dashes would not work, as there is only one
  // standard input.
  r = shell(quoted(publish_args(3, {"--head-seed", "<(cat '" + kRecSeed.string() + "')", "--head-kid", "rec-2026",
                                    "--release-seed", "-"})) +
            " < '" + kRelSeed.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(read_file(tree / "channels/release.json")).at("kid"), "rec-2026");

  const fs::path shared = tmp / "shared.seed";
  // Holds the genuine release seed, and both mode cases use it with the key id it belongs to. The
  // file's mode is thus the only reason left for a refusal.
  write_file(shared, read_file(kRelSeed));
  const std::string rel_pub = public_hex(kRelSeed), rec_pub = public_hex(kRecSeed);
  const fs::path unknown = tmp / "unknown.seed";
  ASSERT_EQ(run({"keygen", "--out-seed", unknown.string(), "--out-pub", (tmp / "unknown.pub").string()}).exit_code, 0);
  const struct {
    const char* name;
    // An empty value equals perms::none and means that the case does not use the shared file, so
    // its mode is left alone.
    fs::perms mode;
    std::vector<std::string> extra;
    std::string err;
  } refusals[] = {
      {"readable by all", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
       {"--release-seed", shared.string()},
       "--release-seed " + shared.string() + ": its group or others may access it (mode 0444); make "
       "it owner-only with chmod 600 " + shared.string()},
      {"readable by its group", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       {"--head-seed", shared.string(), "--head-kid", "rel-202612"},
       "--head-seed " + shared.string() + ": its group or others may access it (mode 0640); make "
       "it owner-only with chmod 600 " + shared.string()},
      {"the revocation key for the release key id", {}, {"--release-seed", kRecSeed.string()},
       "--release-seed " + kRecSeed.string() + ": its public key " + rec_pub +
           " is not the key trusted for --kid rel-202612 (" + rel_pub + "); it is the key of rec-2026"},
      {"the release key for the head's key id", {}, {"--head-seed", kRelSeed.string(), "--head-kid", "rec-2026"},
       "--head-seed " + kRelSeed.string() + ": its public key " + rel_pub +
           " is not the key trusted for --head-kid rec-2026 (" + rec_pub + "); it is the key of rel-202612"},
      {"a key nobody trusts", {}, {"--head-seed", unknown.string(), "--head-kid", "rec-2026"},
       "--head-seed " + unknown.string() + ": its public key " + public_hex(unknown) +
           " is not the key trusted for --head-kid rec-2026 (" + rec_pub + "); no trusted key id has it"},
  };
  // Removing the tree from the successful publishes lets each case prove, by the tree's absence,
  // that it was refused before anything was written.
  fs::remove_all(tree);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    if (c.mode != fs::perms::none) fs::permissions(shared, c.mode);
    r = run(publish_args(4, c.extra));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(tree));
  }
}

// What a tree holds, every build of it checked, and old builds pruned.
TEST_F(Publisher, StatusVerifyAllAndPruneSeeTheWholeTree) {
  auto blob_of = [&](int build) {
    return payload_of(read_file(tree / ("manifests/launcher/release/" + std::to_string(build) + ".json")))
        .at("binary")
        .at("blob_sha256")
        .get<std::string>();
  };
  // Returns a resource path with its leading slash, as the reports print it. When it is joined to
  // the tree, substr(1) has to drop that slash, because joining an absolute path replaces the left
  // side altogether.
  auto blob_path = [](const std::string& sha) { return "/v1/blobs/sha256/" + sha.substr(0, 2) + "/" + sha; };
  for (int b = 1; b <= 4; ++b) {
    // Builds 1 to 3 get their number appended, so the four launchers differ and each build has a
    // blob of its own. Build 4 uses the plain content, which is published again as build 5 further
    // down.
    write_file(launcher, b == 4 ? launcher_content : launcher_content + std::to_string(b));
    // A tree without deltas (deltas_test.cpp covers them).
    publish_ok(b, b == 4 ? std::vector<std::string>{"--expires-in", "2h", "--deltas", "0"}
                         : std::vector<std::string>{"--deltas", "0"});
  }
  auto head = head_payload();
  // Two hours given as 2h are 7200 seconds between the two times in the head.
  EXPECT_EQ(head.at("expires_at").get<std::int64_t>() - head.at("issued_at").get<std::int64_t>(), 7200);
  write_file(launcher, launcher_content + "1");
  // Both options are needed: build 1 is already published, and it is lower than the head's build
  // 4.
  publish_ok(1, {"--replace", "--allow-downgrade", "--deltas", "0"});  // the head names build 1 again, build 4 is newest
  write_file(tree / "v1/blobs/sha256/ff/stray", "x");
  fs::remove(tree / blob_path(blob_of(2)).substr(1));

  auto st = run({"status", "--tree", tree.string(), "--json"});
  // Status only reports what it finds, so it ends with 0 although build 2 has lost its blob;
  // verify is the command that fails on this.
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto j = nlohmann::json::parse(st.out);
  EXPECT_EQ(j.at("head").at("launcher_build"), 1);
  EXPECT_EQ(j.at("head").at("signature"), "ok");
  std::vector<int> builds;
  // The builds come newest first, 4, 3, 2, 1, so index 3 below is build 1 and index 2 is build 2.
  for (const auto& b : j.at("builds")) builds.push_back(b.at("build"));
  EXPECT_EQ(builds, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(j.at("builds").at(3).at("head"), true);
  EXPECT_EQ(j.at("builds").at(2).at("blob_present"), false);
  EXPECT_EQ(j.at("missing"), nlohmann::json::array({blob_path(blob_of(2))}));
  EXPECT_EQ(j.at("unreferenced"), nlohmann::json::array({"/v1/blobs/sha256/ff/stray"}));
  st = run({"status", "--tree", tree.string()});
  EXPECT_TRUE(st.out.starts_with("head: launcher build 1, signed by rel-202612 (signature ok), issued ")) << st.out;
  EXPECT_NE(st.out.find("\n  2: 1.0.0.2, published "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find(", MISSING\n"), std::string::npos) << st.out;

  auto all = run({"verify", "--all", "--tree", tree.string()});
  // One broken build makes the whole command fail, but the others are still checked. Each build
  // has its line on standard output, and the count of failures goes to standard error.
  EXPECT_EQ(all.exit_code, 1);
  EXPECT_EQ(all.err, "korvane-publish: 1 of 4 builds fail (2)\n");
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 4) << all.out;
  EXPECT_NE(all.out.find("\nbuild 2: Failed to read launcher binary: io error: "), std::string::npos) << all.out;
  EXPECT_TRUE(all.out.starts_with("ok: launcher build 4 (")) << all.out;

  // Build 1 is the head's, build 4 the newest; build 2's and 3's files go.
  const std::string blob2 = blob_of(2), blob3 = blob_of(3);
  const auto before = snapshot(tree);
  auto dry = run({"prune", "--tree", tree.string(), "--keep", "1", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // Keeping one build keeps two here: build 4 as the newest and build 1 because the head names it.
  EXPECT_TRUE(dry.out.starts_with("dry run: would prune builds 3,2 (")) << dry.out;
  EXPECT_TRUE(snapshot(tree) == before);
  auto pr = run({"prune", "--tree", tree.string(), "--keep", "1", "--json"});
  ASSERT_EQ(pr.exit_code, 0) << pr.err;
  j = nlohmann::json::parse(pr.out);
  EXPECT_EQ(j.at("removed_builds"), nlohmann::json::array({3, 2}));
  EXPECT_EQ(j.at("kept_builds"), nlohmann::json::array({4, 1}));
  // Manifests come before blobs, and within each group the newer build first. Build 2's blob is in
  // the list although the test deleted that file earlier.
  EXPECT_EQ(j.at("removed_files"),
            nlohmann::json::array({"/manifests/launcher/release/3.json", "/manifests/launcher/release/2.json",
                                   blob_path(blob3), blob_path(blob2)}))
      << pr.out;
  EXPECT_FALSE(fs::exists(tree / "manifests/launcher/release/3.json"));
  EXPECT_TRUE(fs::exists(tree / blob_path(blob_of(4)).substr(1)));
  EXPECT_TRUE(fs::exists(tree / blob_path(blob_of(1)).substr(1)));
  EXPECT_TRUE(fs::exists(tree / "v1/blobs/sha256/ff/stray")) << "only the blobs of pruned builds go";
  // The build with the missing blob has been pruned, so the two that remain all pass.
  all = run({"verify", "--all", "--tree", tree.string()});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 2) << all.out;

  // A kept manifest's blob stays, even when a pruned one names it too.
  write_file(launcher, launcher_content);
  // Same launcher content and compression as build 4, hence the same bytes, the same digest and
  // one shared blob file. Build 6 is stored uncompressed and so gets a blob of its own.
  publish_ok(5);
  publish_ok(6, {"--compression", "none"});
  pr = run({"prune", "--tree", tree.string(), "--keep", "2", "--json"});
  ASSERT_EQ(pr.exit_code, 0) << pr.err;
  j = nlohmann::json::parse(pr.out);
  EXPECT_EQ(j.at("removed_builds"), nlohmann::json::array({4, 1}));
  // Build 4 is pruned while build 5 stays, so deleting what the pruned manifests name without
  // looking at the kept ones would break build 5.
  EXPECT_TRUE(fs::exists(tree / blob_path(blob_of(5)).substr(1))) << "build 4's blob is build 5's too";
  EXPECT_EQ(verify().exit_code, 0);
}

// On a terminal, a long compression shows its progress on stderr.
TEST_F(Publisher, ProgressOnATerminalOnly) {
  std::string big;
  // About 3 MiB of lines that differ from each other, so the compressor has real work to do.
  for (int i = 0; big.size() < (3u << 20); ++i) big += "section " + std::to_string(i * 7919) + "\n";
  write_file(launcher, big);
  auto piped = run(publish_args(42));
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "") << "no progress into a pipe";

  const fs::path script = "/usr/bin/script";
  // The part about pipes has been checked by now, so a machine without this program skips only the
  // terminal part.
  if (!fs::exists(script)) GTEST_SKIP() << "no " << script << " to give the publisher a terminal";
  std::string cmdline = "'" + kPublisher.string() + "'";
  for (const auto& a : publish_args(43)) cmdline += " '" + a + "'";
  auto r = korvane::testing::run_process(script, {"-qec", cmdline, "/dev/null"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  // Progress goes to standard error and the summary to standard output; under the terminal both
  // arrive in r->out.
  EXPECT_NE(r->out.find("compressing the launcher: 100%"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("published build 43"), std::string::npos) << r->out;
}

TEST_F(Publisher, HelpVersionAndUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string shows;
  } helps[] = {
      {{"--help"}, "korvane-publish COMMAND --help"},
      {{"-h"}, "korvane-publish COMMAND --help"},
      {{"publish", "--help"}, "--release-version TEXT"},
      {{"publish", "--tree", "x", "-h"}, "--allow-downgrade"},
      {{"verify", "--help"}, "--url URL"},
      {{"verify", "--help"}, "--trust-revoker KID=KEY"},
      {{"keygen", "--help"}, "--out-seed FILE"},
      {{"verify", "--help"}, "--all "},
      {{"verify", "--help"}, "ending in 0a (a line feed), that the signatures are\n                            checked under\n"},
      {{"publish", "--help"}, "(publish also signs under --context-hex)"},
      {{"publish", "--help"}, "Existing installs keep their\n                            active build"},
      {{"publish", "--help"}, "--level N                 the zstd level, 1 to 22 (default 19)"},
      {{"publish", "--help"}, "--unrevoke KID"},
      {{"publish", "--help"}, "--expires-in DURATION"},
      {{"status", "--help"}, "Usage: korvane-publish status (--tree DIR | --url URL)"},
      {{"prune", "--help"}, "--keep N"},
      {{"--help"}, "korvane-publish prune --tree DIR --keep N"},
  };
  for (const auto& h : helps) {
    SCOPED_TRACE(h.shows);
    auto r = run(h.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(h.shows), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The shared trust options are described for each command by itself: text about signing belongs
  // in the help of publish and not in that of verify.
  EXPECT_EQ(run({"verify", "--help"}).out.find("publish signs"), std::string::npos);
  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // The whole output has to match, and the version needs at least two numbers: 1.0 would pass, a
  // bare 1 would not.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("korvane-publish [0-9]+(\\.[0-9]+)+\n"))) << version.out;

  const std::string l = launcher.string(), t = tree.string(), s = kRelSeed.string(), root = kRootLauncher.string();
  // A complete, valid publish. Each case built on it adds just the option under test, so that
  // option is the cause of the message.
  const std::vector<std::string> base = {"publish", "--tree", t, "--root-launcher", root, "--launcher", l,
                                         "--release-seed", s, "--build", "1"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Status 2 is a usage error, 1 a refusal while running. Edge values: 2147483648 is one above the
  // largest 32-bit build number; --level 0 fails the general number check and 23 the zstd range,
  // hence two wordings; the key text 0011 counts as Base64, where four characters give 3 bytes.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "missing command (keygen, publish, verify, status, prune or push); see --help"},
      {{"sign"}, 2, "unknown command 'sign' (keygen, publish, verify, status, prune or push); see --help"},
      {{"keygen", "--out-seed", "x"}, 2, "keygen needs --out-pub"},
      {{"keygen", "--out-seed"}, 2, "--out-seed needs a value"},
      {{"verify"}, 2, "verify needs --tree or --url"},
      {{"verify", "--tree", t, "--url", "https://127.0.0.1"}, 2, "verify takes --tree or --url, not both"},
      {{"verify", "--tree", t, "--tree", t}, 2, "--tree given twice"},
      {{"verify", "--tree", t, "extra"}, 2, "unexpected argument 'extra' for verify"},
      {{"verify", "--tree", t, "--kid", "x"}, 2, "unknown option --kid for verify"},
      {{"verify", "--url", "http://127.0.0.1:1"}, 2, "--url http://127.0.0.1:1: URL must use https://"},
      {{"verify", "--tree", t, "--trust", "rel-202612"}, 2, "--trust takes KID=KEY, got 'rel-202612'"},
      {{"verify", "--tree", t, "--trust", "=00"}, 2, "--trust takes KID=KEY, got '=00'"},
      {{"verify", "--tree", t, "--trust", "a=0011"}, 2, "--trust a: invalid format: expected 32 key bytes, got 3"},
      {{"verify", "--tree", t, "--trust", "a=" + public_hex(kRelSeed), "--trust-revoker", "a=" + public_hex(kRecSeed)},
       2, "key id a is trusted twice"},
      {{"verify", "--tree", t, "--root-launcher-sha256", "AB"}, 2,
       "--root-launcher-sha256 must be 64 lower-case hex digits, got 'AB'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--build", "42"}, 2,
       "publish needs --release-seed or --release-key"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "4x2"}, 2,
       "--build must be a whole number from 1 to 2147483647, got '4x2'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "0"}, 2,
       "--build must be a whole number from 1 to 2147483647, got '0'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build",
        "2147483648"},
       2, "--build must be a whole number from 1 to 2147483647, got '2147483648'"},
      {with({"--compression", "gzip"}), 2, "--compression must be zstd or none, got 'gzip'"},
      {with({"--level", "23"}), 2, "--level must be from 1 to 22, got '23'"},
      {with({"--level", "0"}), 2, "--level must be a whole number from 1 to 2147483647, got '0'"},
      {with({"--head-seed", s}), 2, "--head-seed and --head-kid go together"},
      {with({"--head-key", s}), 2, "--head-key and --head-kid go together"},
      {with({"--head-key", s, "--head-seed", s, "--head-kid", "k"}), 2,
       "publish takes --head-seed or --head-key, not both"},
      {with({"--release-key", s}), 2, "publish takes --release-seed or --release-key, not both"},
      {{"keygen", "--out-seed", "x", "--out-pub", "y", "--pin-file", "p"}, 2,
       "--pkcs11-module and --pin-file go with --pkcs11"},
      {{"keygen", "--pkcs11", "pkcs11:object=a", "--out-seed", "x", "--out-pub", "y"}, 2,
       "keygen takes --out-seed or --pkcs11, not both"},
      {with({"--context-hex", "00"}), 2, "--context-hex must be 40 lower-case hex digits ending in 0a (a line feed)"},
      {with({"--dry-run", "--dry-run"}), 2, "--dry-run given twice"},
      {with({"--expires-in", "2w"}), 2,
       "--expires-in must be a positive number of seconds, or a number with s, m, h or d (at most 100 years), got "
       "'2w'"},
      {with({"--expires-in", "0"}), 2,
       "--expires-in must be a positive number of seconds, or a number with s, m, h or d (at most 100 years), got "
       "'0'"},
      {{"verify", "--all", "--url", "https://127.0.0.1:1"}, 2, "verify --all needs --tree (a server lists no builds)"},
      {{"verify", "--all", "--tree", t, "--build", "3"}, 2, "verify takes --all or --build, not both"},
      {{"prune", "--tree", t, "--keep", "0"}, 2, "--keep must be a whole number from 1 to 2147483647, got '0'"},
      {{"prune", "--tree", t}, 2, "prune needs --keep"},
      {{"status"}, 2, "status needs --tree or --url"},
      {with({"--version", "1.2.3"}), 2,
       "unknown option --version for publish (the release's version text is --release-version)"},
      // Refusals, not usage errors.
      {{"publish", "--tree", t, "--root-launcher", (tmp / "none").string(), "--launcher", l, "--release-seed", s,
        "--build", "1"},
       1, "--root-launcher: io error: " + (tmp / "none").string() + ": No such file or directory (os error 2)"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", (tmp / "rel.seed").string(),
        "--build", "1"},
       1, "io error: " + (tmp / "rel.seed").string() + ": No such file or directory (os error 2)"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", "-", "--build", "1",
        "--head-seed", "-", "--head-kid", "rec-2026"},
       2, "--release-seed and --head-seed cannot both read standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.err, "korvane-publish: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // One check after the loop is enough, because a single case that wrote into the tree would leave
  // it behind.
  EXPECT_FALSE(fs::exists(tree));
}

// --release-key and --head-key take seed files too (a token key: the
// signer's own tests); the result is what the seed options publish.
TEST_F(Publisher, KeyOptionsTakeSeedFiles) {
  std::vector<std::string> a = publish_args(3);
  // publish_args puts the seed option and its value last when no extras are given, so erasing up
  // to the end removes just that pair. It must go, because --release-seed and --release-key
  // exclude each other.
  a.erase(std::find(a.begin(), a.end(), "--release-seed"), a.end());
  a.insert(a.end(), {"--release-key", kRelSeed.string(), "--head-key", kRecSeed.string(), "--head-kid", "rec-2026"});
  auto p = run(a);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  auto v = verify();
  EXPECT_EQ(v.exit_code, 0) << v.err;
  // Each option has to reach its own document: the head key signs the channel head, the release
  // key the manifest.
  EXPECT_NE(v.out.find("head signed by rec-2026, manifest signed by rel-202612"), std::string::npos) << v.out;
  auto bad = run({"publish", "--tree", tree.string(), "--root-launcher", kRootLauncher.string(), "--launcher",
                  launcher.string(), "--build", "4", "--release-key", (tmp / "absent.seed").string()});
  EXPECT_EQ(bad.exit_code, 1);
  // An unreadable seed file is reported with the file's own error, without the option name in
  // front, the same text that --release-seed gives.
  EXPECT_EQ(bad.err,
            "korvane-publish: io error: " + (tmp / "absent.seed").string() + ": No such file or directory (os error 2)\n");
}

}  // namespace
