// SPDX-License-Identifier: Apache-2.0
// The network install as users run it: the real installer binary against a
// real HTTPS server on the deployment URL's loopback port, serving a tree laid
// out by the real publisher. Broken releases are made with publisher options
// where it has one (a release this build's installer refuses is published for
// an installer trusting other keys, --trust), otherwise by re-signing an
// edited payload with the demo deployment's throwaway keys.
//
// Every case uses the one port the installer was built for, so the cases of
// this executable run one after another (a CTest resource lock).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>

#include "head_expiry.hpp"
#include "support/demo_deployment.hpp"
#include "support/https_test_server.hpp"
#include "support/softhsm_token.hpp"
#include "win32/https_fetch.hpp"
#include "support/process.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using korvane::testing::deployment_port;
using korvane::testing::HttpsServerOptions;
using korvane::testing::HttpsTestServer;
using korvane::testing::ProcessOptions;
using korvane::testing::ProcessResult;
using korvane::testing::bytes;
using korvane::testing::read_file;
using korvane::testing::ServerCert;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using Json = nlohmann::ordered_json;

// The build passes both paths in as macros, so the tests run those exact binaries and never look
// one up on the PATH.
const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kPublisher = KORVANE_PUBLISHER_EXE;
const fs::path kRelSeed = korvane::testing::fixture_seed("rel-202612");
const fs::path kRecSeed = korvane::testing::fixture_seed("rec-2026");
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();
// Taken from the installer's own deployment header, so the expected messages follow the URL the
// header holds. It replaces "{base}" in the table of broken releases.
const std::string kBase(korvane::installer::deployment::kDownloadBaseUrl);

std::string sha(std::string_view s) { return crypto::sha256_hex(bytes(s)); }
std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char
  // value.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The bytes depend on nothing but the build number, so expect_installed can call this again to get
// the expected file. Two builds differ in content and therefore in digest, and the 2000 repeated
// characters give the compressor something to shrink.
std::string versioned_launcher(int build) {
  return "#!/bin/sh\necho 'korvane launcher build " + std::to_string(build) + "'\n" + std::string(2000, 'k');
}

// The public half of a fixture seed, as 64 hex digits.
std::string pub(const fs::path& seed) {
  // A seed that does not parse gives an empty string here instead of an error, so a caller would
  // pass on "KID=" with no key after it.
  auto k = crypto::Ed25519SigningKey::from_seed_text(read_file(seed));
  return k ? crypto::hex_encode(k->public_key()) : std::string();
}

// Publisher options that make the publisher check a release against an
// installer trusting these keys (KID=fixture seed file) and no others.
std::vector<std::string> trusting(std::vector<std::pair<std::string, fs::path>> keys) {
  // Each pair adds two arguments: {"rel-1999", kRelSeed} becomes "--trust" and "rel-1999="
  // followed by the 64 hex digits of that seed's public key.
  std::vector<std::string> out;
  for (const auto& [kid, seed] : keys) out.insert(out.end(), {"--trust", kid + "=" + pub(seed)});
  return out;
}

// Why the binary under test cannot be the demo deployment these tests publish
// for; nullopt when it is.
std::optional<std::string> not_the_demo_deployment() {
  // The root-launcher digest is checked first and the first mismatch is the one reported. Both
  // pins matter: the tests publish the fixture root launcher and sign with the fixture keys, so an
  // installer pinned to others would refuse even the good releases.
  if (!korvane::testing::pins_fixture_root_launcher())
    return "the pinned root-launcher digest is not that of testing/fixtures/root-launcher";
  if (!korvane::testing::pins_fixture_keys())
    return "the pinned keys are not the public halves of testing/fixtures/keys";
  return std::nullopt;
}

// Public members: the case tables' set-up functions take the fixture by reference.
class NetworkInstall : public ::testing::Test {
 public:
  // Must stay declared before target, which is built from it. Members are destroyed in reverse
  // order, so the server also goes away before this folder does.
  TempDir tmp;
  fs::path target = tmp / "install";
  // Optional because one server has to be destroyed before the next can take the port, and because
  // a skipped test never starts one.
  std::optional<HttpsTestServer> server;

  // A skip here ends SetUp at once and the test body does not run, so the bodies may use the
  // server without checking that it exists.
  void SetUp() override {
    if (auto why = not_the_demo_deployment()) GTEST_SKIP() << "not the demo deployment: " << *why;
    if (auto why = HttpsTestServer::unavailable_reason()) GTEST_SKIP() << *why;
    serve(ServerCert::Trusted);
  }

  void serve(ServerCert cert) {
    server.reset();  // the port is the deployment's: one server at a time
    auto s = HttpsTestServer::start(HttpsServerOptions{.port = deployment_port(), .cert = cert});
    ASSERT_TRUE(s.has_value()) << s.error();
    server.emplace(std::move(*s));
  }

  // Read from the server now running, so after a new serve() the publishing helpers write to that
  // server's tree.
  fs::path tree() const { return server->root(); }

  // Empties the served tree (the server's own "_" files stay) and the install folder.
  void reset() const {
    for (const auto& e : fs::directory_iterator(tree()))
      if (!e.path().filename().string().starts_with("_")) fs::remove_all(e.path());
    // An empty rule set drops the response overrides, so an oversized body_size from one table
    // case cannot reach the next.
    server->set_rules("{}");
    server->clear_requests();
    fs::remove_all(target);
  }

  // korvane-publish publish of `build` with the release fixture key, plus `extra`
  // (an "--release-seed" in `extra` replaces the default one). These tests lay
  // out trees: going back or over a published build is always allowed.
  void publish(int build, std::vector<std::string> extra = {}) const {
    // The launcher is written beside the served tree, not in it, so the publisher is what puts it
    // there. The name carries the build number, so builds published in one test keep separate
    // source files.
    const fs::path launcher = tmp / ("launcher-" + std::to_string(build));
    write_file(launcher, versioned_launcher(build));
    std::vector<std::string> args = {"publish", "--tree", tree().string(), "--root-launcher", kRootLauncher.string(),
                                     "--launcher", launcher.string(), "--build", std::to_string(build)};
    // The default seed is added only when the caller names no release key in either form. A
    // --release-key for a token must suppress it too, or the publisher would be given two signing
    // keys.
    if (std::find(extra.begin(), extra.end(), "--release-seed") == extra.end() &&
        std::find(extra.begin(), extra.end(), "--release-key") == extra.end())
      extra.insert(extra.end(), {"--release-seed", kRelSeed.string()});
    extra.insert(extra.end(), {"--allow-downgrade", "--replace"});
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = korvane::testing::run_process(kPublisher, args);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // Relative to the tree's root and without a leading slash, as put_file and tree() / need it. The
  // server's request log and its rules use the same path with a "/" in front.
  std::string manifest_file(int build) const {
    return "manifests/launcher/release/" + std::to_string(build) + ".json";
  }

  // Decodes a document's payload, lets `edit` change it and signs it again with
  // the fixture seed of the document's own kid.
  void resign(const std::string& file, const std::function<void(Json&)>& edit) const {
    // The kid is kept and picks the seed, so the edited document still carries a valid signature.
    // A refusal then comes from the edited field and not from the signature check.
    const std::string doc = read_file(tree() / file);
    const std::string kid = Json::parse(doc).at("kid");
    Json j = Json::parse(korvane::testing::envelope_payload(doc));
    edit(j);
    // Only these two kids have a fixture seed here. A document under another kid, such as
    // "rel-1999", fails the test before anything is written back.
    ASSERT_TRUE(kid == "rel-202612" || kid == "rec-2026") << kid;
    server->put_file(file, korvane::testing::signed_document(kid == "rec-2026" ? kRecSeed : kRelSeed, kid, j.dump()));
  }
  // The head keeps its signer: published with the revocation key, it is signed again with that
  // key. The revocation cases depend on this.
  void edit_head(const std::function<void(Json&)>& edit) const { resign("channels/release.json", edit); }
  void edit_manifest(int build, const std::function<void(Json&)>& edit) const { resign(manifest_file(build), edit); }

  // Reads the payload from the tree on each call, so it reflects earlier edits, and it does not
  // verify the signature.
  Json manifest_payload(int build) const {
    return Json::parse(korvane::testing::envelope_payload(read_file(tree() / manifest_file(build))));
  }
  std::string blob_file(int build) const {
    // The first two hex digits of the digest also name a folder: a digest starting "ab12" is
    // served as v1/blobs/sha256/ab/ab12 and so on. The path comes from the current manifest, so
    // call this before an edit that changes the digest or breaks the manifest.
    const std::string s = manifest_payload(build).at("binary").at("blob_sha256");
    return "v1/blobs/sha256/" + s.substr(0, 2) + "/" + s;
  }
  // Serves `blob` in place of build's blob, with a manifest that names it.
  void replace_blob(int build, const std::string& blob, const std::string& compression) const {
    server->put_file("v1/blobs/sha256/" + sha(blob).substr(0, 2) + "/" + sha(blob), blob);
    // Digest, size and compression are made to match the new blob, while raw_sha256 stays that of
    // the real launcher. The blob therefore passes its own digest check and the failure comes from
    // the decompressor.
    edit_manifest(build, [&](Json& m) {
      m["binary"]["blob_sha256"] = sha(blob);
      m["binary"]["blob_size"] = blob.size();
      m["binary"]["compression"] = compression;
    });
  }

  // An argument replaces the default list and does not add to it: install({}) runs without
  // --no-launch and lets the installer start the launcher.
  ProcessResult install(std::vector<std::string> extra = {"--no-launch"}, const fs::path& exe = kInstaller) const {
    ProcessOptions o;
    o.cwd = tmp.path();
    // Both home variables point into the temporary folder, which keeps files the installer derives
    // from them out of the real user's home.
    o.env["HOME"] = (tmp / "home").string();
    o.env["XDG_DATA_HOME"] = (tmp / "home/.local/share").string();
    std::vector<std::string> args = {"--target-dir", target.string(), "--no-shortcuts"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = korvane::testing::run_process(exe, args, o);
    // A process that could not be run is recorded as a failure, and the caller still gets a
    // default result, so its own checks go on.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  void expect_installed(int build) const {
    // The root launcher sits at the top of the install folder, while the versioned one has a
    // folder per build, launcher/42 for build 42.
    EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kRootLauncher));
    EXPECT_EQ(read_file(target / "launcher" / std::to_string(build) / "korvane-launcher.exe"),
              versioned_launcher(build));
    auto state = nlohmann::json::parse(read_file(target / "state.json"));
    EXPECT_EQ(state.at("launcher").at("active_build"), build);
    EXPECT_EQ(state.at("launcher").at("active_sha256"), sha(versioned_launcher(build)));
    // The mark follows the build that was installed, not the one the head names: with 41 and 42
    // published and --build 41, it must read 41.
    EXPECT_EQ(state.at("high_water_builds").at("launcher").at("release"), build);
  }
};

// The head's lifetime is not interpreted by default; an installer built with
// KORVANE_ENFORCE_HEAD_EXPIRY refuses a head past its expires_at, beyond the
// clock skew it allows, in one line and before writing anything.
TEST_F(NetworkInstall, HeadExpiryIsEnforcedOnlyWhereTheDeploymentSetsIt) {
  const fs::path enforcing = KORVANE_ENFORCING_INSTALLER_EXE;
  // Read once, so the relative expiry times of the table share one starting point. The case 60
  // seconds in the past passes only while the allowed skew covers that minute plus the time the
  // test has run.
  const std::int64_t now = korvane::installer::unix_seconds_now();
  const struct {
    const char* name;
    std::int64_t expires_at;
    bool enforcing_installs;
  } cases[] = {
      {"valid for an hour", now + 3600, true},
      {"expired within the clock skew", now - 60, true},
      {"expired", 1767225600, false},  // 2026-01-01T00:00:00Z
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish(42);
    // The head is signed again after the edit, so the expiry time is the only thing an installer
    // can object to.
    edit_head([&](Json& h) { h["expires_at"] = c.expires_at; });
    fs::remove_all(target);
    // The default installer has to install in each of the three cases, the expired head included.
    auto r = install();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_installed(42);
    // The enforcing installer must start without an install folder. Otherwise the files of the
    // first run would satisfy expect_installed, or make the check that nothing was written fail.
    fs::remove_all(target);
    r = install({"--no-launch"}, enforcing);
    if (c.enforcing_installs) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_installed(42);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      // The comparison stops after "reads 20" because the rest is the current time. The fixed
      // expiry date is what lets the part before it be compared word for word.
      EXPECT_TRUE(r.err.starts_with("Korvane Client: Channel head expired at 2026-01-01T00:00:00Z (expires_at "
                                    "1767225600); this computer's clock reads 20"))
          << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(NetworkInstall, CleanInstallFetchesTheFourResourcesAndStartsTheLauncher) {
  publish(42);
  // The empty list leaves out --no-launch, so this run also starts the launcher.
  auto r = install({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_installed(42);
  // Content and order both count: an extra, repeated or reordered request fails the test. The blob
  // comes last because its path is only known from the manifest.
  EXPECT_EQ(server->requests(), (std::vector<std::string>{"/download/KorvaneLauncher.exe", "/channels/release.json",
                                                          "/manifests/launcher/release/42.json",
                                                          "/" + blob_file(42)}));
  // Polled, because the started launcher runs on its own and may not have written the file when
  // the installer returns. Waiting for the final newline avoids accepting a half-written line.
  EXPECT_TRUE(korvane::testing::eventually(
      [&] { return korvane::testing::try_read_file(target / "launched.txt").value_or("").ends_with("\n"); }));
}

TEST_F(NetworkInstall, ReinstallOfTheSameBuildKeepsTheState) {
  publish(42);
  ASSERT_EQ(install().exit_code, 0);
  const std::string state = read_file(target / "state.json");
  // Runs over the first install with no clean-up between, and the state file must come out byte
  // for byte the same.
  auto r = install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_installed(42);
  EXPECT_EQ(read_file(target / "state.json"), state);
  EXPECT_FALSE(fs::exists(target / "launched.txt"));  // --no-launch
}

// The release key kept in a PKCS#11 token (SoftHSM, the fixture key
// imported): what it signs installs like any release, since a token's
// CKM_EDDSA signature is the Ed25519 signature of the seed.
TEST_F(NetworkInstall, ReleaseSignedInATokenInstalls) {
  auto token = korvane::testing::SoftHsmToken::make(tmp / "hsm");  // SOFTHSM2_CONF reaches the publisher
  ASSERT_TRUE(token.has_value()) << token.error();
  // The seed file may end in a newline, which is stripped below so that the token import gets the
  // seed text alone.
  std::string seed = read_file(kRelSeed);
  while (!seed.empty() && std::isspace(static_cast<unsigned char>(seed.back()))) seed.pop_back();
  auto imported = token->import_seed(seed, "rel-202612");
  ASSERT_EQ(imported.exit_code, 0) << imported.err << imported.out;
  // Because --release-key is in this list, publish() does not add the default seed, so the token
  // makes the signature.
  std::vector<std::string> key = {"--release-key", token->uri("rel-202612")};
  const auto access = token->token_args();
  key.insert(key.end(), access.begin(), access.end());
  publish(42, key);
  auto r = install();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_installed(42);
}

TEST_F(NetworkInstall, ReleasesThatInstall) {
  const std::string rec = kRecSeed.string();
  struct Case {
    const char* name;
    std::function<void(NetworkInstall&)> setup;
    std::vector<std::string> extra;
    int expect_build;
  };
  const std::vector<Case> cases = {
      {"--build names an older build", [](NetworkInstall& t) { t.publish(41); t.publish(42); },
       {"--build", "41"}, 41},
      {"--build with a head that names no launcher",
       [](NetworkInstall& t) {
         // The head is left without a launcher build after publishing, so the install can only
         // succeed if the build comes from --build.
         t.publish(41);
         t.edit_head([](Json& h) { h["launcher"] = nullptr; });
       },
       {"--build", "41"}, 41},
      {"uncompressed blob", [](NetworkInstall& t) { t.publish(42, {"--compression", "none"}); }, {}, 42},
      {"a head from the release key cannot revoke",
       [](NetworkInstall& t) {
         // The publisher refuses to write such a head; another tool might.
         t.publish(42);
         // edit_head signs with the release key, since that is the head's own kid. The list names
         // the key that signed the manifest, so the install would fail if it were honoured.
         t.edit_head([](Json& h) { h["revoked_kids"] = {"rel-202612", "rec-2026"}; });
       },
       {}, 42},
      {"revoked release key, manifest from the revocation key",
       [rec](NetworkInstall& t) {
         // Head and manifest are both signed by the revocation key, so revoking rel-202612 takes
         // away nothing this install needs.
         t.publish(42, {"--release-seed", rec, "--kid", "rec-2026", "--head-seed", rec, "--head-kid", "rec-2026",
                        "--revoke", "rel-202612"});
       },
       {}, 42},
      {"the head's own kid in its list does not stop the head",
       [rec](NetworkInstall& t) {
         // The publisher refuses to write such a head; another tool may have.
         t.publish(42, {"--head-seed", rec, "--head-kid", "rec-2026"});
         // Only the head is signed by rec-2026. The manifest keeps the default release key, which
         // is not in the list, so the install goes through.
         t.edit_head([](Json& h) { h["revoked_kids"] = Json::array({"rec-2026"}); });
       },
       {}, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(*this);
    // Passing a list replaces the default one, so --no-launch has to be added to a case's own
    // options.
    auto r = install(c.extra.empty() ? std::vector<std::string>{"--no-launch"} : [&] {
      auto e = c.extra;
      e.push_back("--no-launch");
      return e;
    }());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_installed(c.expect_build);
    std::size_t builds = 0;
    // Each folder counts as one. Exactly one may exist, so with 41 and 42 published, asking for 41
    // must not bring in 42 as well.
    for (const auto& e : fs::directory_iterator(target / "launcher")) builds += e.is_directory();
    EXPECT_EQ(builds, 1u);
  }
}

TEST_F(NetworkInstall, BrokenReleasesFailWithTheirMessageAndWriteNothing) {
  const std::string rec = kRecSeed.string();
  const std::string rel = kRelSeed.string();
  const std::string pinned(korvane::installer::deployment::kRootLauncherSha256);
  // Asks the project's own parser for its message, so the cases fix the installer's prefix but not
  // the parser's wording. The document must fail to parse, since the error is read without a
  // check.
  auto json_error = [](std::string_view doc) {
    return korvane_proto::dto::from_json<korvane_proto::dto::SignedEnvelope>(doc).error().message;
  };
  const std::string damaged_zstd = "this is not a zstd stream";
  auto zstd = [](std::string_view s) {
    auto c = korvane::installer::zstd_compress(bytes(s));
    return std::string(c->begin(), c->end());
  };
  // Unlike the damaged text, these 20 bytes start as a real zstd stream and then break off, so the
  // decompressor meets missing data and not a wrong header.
  const std::string truncated_zstd = zstd(versioned_launcher(42)).substr(0, 20);
  auto zstd_error = [](const std::string& s) { return korvane::installer::zstd_decompress_all(bytes(s)).error(); };

  struct Case {
    const char* name;
    std::function<void(NetworkInstall&)> setup;  // after a good publish of build 42
    std::vector<std::string> extra;
    // "{blob}" may appear too, and stands for the blob path of the good build 42.
    std::string expect;                          // "{base}" stands for the download base URL
    std::vector<std::string> expect_requests;    // checked when not empty
  };
  // The cases follow the installer's order of work: root launcher, head, manifest, blob. Each
  // body_size is its cap plus one, such as 262145 against 262144, so a limit that is off by a
  // single byte shows up.
  const std::vector<Case> cases = {
      // Root launcher.
      {"root launcher digest",
       [](NetworkInstall& t) { t.server->put_file("download/KorvaneLauncher.exe", "some other launcher"); }, {},
       "KorvaneLauncher.exe SHA-256 mismatch (expected " + pinned + ", got " + sha("some other launcher") + ")",
       {"/download/KorvaneLauncher.exe"}},
      {"root launcher 404", [](NetworkInstall& t) { fs::remove(t.tree() / "download/KorvaneLauncher.exe"); }, {},
       "Failed to download KorvaneLauncher.exe: HTTP 404 downloading {base}/download/KorvaneLauncher.exe",
       {"/download/KorvaneLauncher.exe"}},
      {"root launcher one byte over its cap",
       [](NetworkInstall& t) { t.server->set_rules(R"({"/download/KorvaneLauncher.exe": {"body_size": 16777217}})"); },
       {},
       "Failed to download KorvaneLauncher.exe: Response exceeded max size (16777216 bytes) for "
       "{base}/download/KorvaneLauncher.exe",
       {"/download/KorvaneLauncher.exe"}},
      // Channel head.
      {"channel 404", [](NetworkInstall& t) { fs::remove(t.tree() / "channels/release.json"); }, {},
       "Failed to download release channel: HTTP 404 downloading {base}/channels/release.json",
       {"/download/KorvaneLauncher.exe", "/channels/release.json"}},
      {"channel one byte over its cap",
       [](NetworkInstall& t) { t.server->set_rules(R"({"/channels/release.json": {"body_size": 262145}})"); }, {},
       "Failed to download release channel: Response exceeded max size (262144 bytes) for "
       "{base}/channels/release.json",
       {}},
      {"channel not JSON", [](NetworkInstall& t) { t.server->put_file("channels/release.json", "<html>"); }, {},
       "Invalid channel JSON: " + json_error("<html>"), {}},
      {"unknown key",
       [](NetworkInstall& t) {
         // The signature is made with the real release seed, so the kid is the only thing wrong.
         // The publisher is told to accept rel-1999, or its own check would refuse the release.
         auto o = trusting({{"rel-1999", kRelSeed}});
         o.insert(o.end(), {"--kid", "rel-1999"});
         t.publish(42, o);
       },
       {},
       "Invalid channel signature: unknown key id: rel-1999",
       {"/download/KorvaneLauncher.exe", "/channels/release.json"}},
      {"pinned kid, other key",
       [rec](NetworkInstall& t) {
         // Here the kid is one the installer pins but the signature is made with the other fixture
         // seed, so the key lookup succeeds and the signature check fails.
         auto o = trusting({{"rel-202612", kRecSeed}});
         o.insert(o.end(), {"--release-seed", rec});
         t.publish(42, o);
       },
       {},
       "Invalid channel signature: invalid signature", {}},
      {"channel other than release", [](NetworkInstall& t) { t.edit_head([](Json& h) { h["channel"] = "beta"; }); },
       {}, "Unexpected channel: beta", {}},
      {"channel name in another case",
       [](NetworkInstall& t) { t.edit_head([](Json& h) { h["channel"] = "Release"; }); }, {},
       "Unexpected channel: Release", {}},
      {"no launcher target", [](NetworkInstall& t) { t.edit_head([](Json& h) { h.erase("launcher"); }); }, {},
       "Release channel has no launcher build", {"/download/KorvaneLauncher.exe", "/channels/release.json"}},
      {"launcher build 0",
       [](NetworkInstall& t) { t.edit_head([](Json& h) { h["launcher"]["build_number"] = 0; }); }, {},
       "Release channel has no launcher build", {}},
      {"launcher build -5",
       [](NetworkInstall& t) { t.edit_head([](Json& h) { h["launcher"]["build_number"] = -5; }); }, {},
       "Release channel has no launcher build", {}},
      // Manifest.
      {"--build of an unpublished build", [](NetworkInstall&) {}, {"--build", "99"},
       "Failed to download launcher manifest: HTTP 404 downloading {base}/manifests/launcher/release/99.json", {}},
      {"manifest one byte over its cap",
       [](NetworkInstall& t) {
         t.server->set_rules(R"({"/manifests/launcher/release/42.json": {"body_size": 262145}})");
       },
       {},
       "Failed to download launcher manifest: Response exceeded max size (262144 bytes) for "
       "{base}/manifests/launcher/release/42.json",
       {}},
      {"manifest not JSON",
       [](NetworkInstall& t) { t.server->put_file(t.manifest_file(42), R"({"kid": "rel-202612"})"); }, {},
       "Invalid launcher manifest JSON: " + json_error(R"({"kid": "rel-202612"})"), {}},
      {"manifest from an unknown key",
       [rel](NetworkInstall& t) {
         // Two kids are accepted because the two documents differ: the head stays under rel-202612
         // and passes, so the run gets as far as the manifest under rel-1999.
         auto o = trusting({{"rel-202612", kRelSeed}, {"rel-1999", kRelSeed}});
         o.insert(o.end(), {"--kid", "rel-1999", "--head-seed", rel, "--head-kid", "rel-202612"});
         t.publish(42, o);
       },
       {}, "Invalid launcher manifest signature: unknown key id: rel-1999", {}},
      {"manifest payload edited after signing",
       [](NetworkInstall& t) {
         // Edits the envelope directly, because edit_manifest would sign the change. The old
         // signature stays beside the new payload and no longer matches it.
         auto env = Json::parse(read_file(t.tree() / t.manifest_file(42)));
         auto m = t.manifest_payload(42);
         m["version"] = "9.9.9";
         env["payload_b64"] = crypto::base64_encode(bytes(m.dump()));
         t.server->put_file(t.manifest_file(42), env.dump());
       },
       {}, "Invalid launcher manifest signature: invalid signature", {}},
      {"release key revoked by the revocation key",
       [rec](NetworkInstall& t) {
         // Signing the head with the revocation key is what gives its list effect, while the
         // manifest stays under the release key. The expected requests show that the manifest is
         // still fetched before its key is refused.
         t.publish(42, {"--head-seed", rec, "--head-kid", "rec-2026"});
         t.edit_head([](Json& h) { h["revoked_kids"] = {"rel-202612"}; });
       },
       {}, "Invalid launcher manifest signature: revoked key id: rel-202612",
       {"/download/KorvaneLauncher.exe", "/channels/release.json", "/manifests/launcher/release/42.json"}},
      {"artifact", [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["artifact"] = "client"; }); }, {},
       "Launcher manifest metadata mismatch", {}},
      {"manifest channel", [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["channel"] = "beta"; }); },
       {}, "Launcher manifest metadata mismatch", {}},
      {"os in capitals", [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["os"] = "Windows"; }); }, {},
       "Launcher manifest metadata mismatch", {}},
      {"arch", [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["arch"] = "aarch64"; }); }, {},
       "Launcher manifest metadata mismatch", {}},
      {"manifest of another build",
       [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["build_number"] = 43; }); }, {},
       "Launcher manifest metadata mismatch", {}},
      {"negative manifest build for --build",
       [](NetworkInstall& t) {
         // Build 1 is published so that --build 1 finds a manifest at its path. The payload then
         // says -1, and the request and the manifest disagree.
         t.publish(1);
         t.edit_manifest(1, [](Json& m) { m["build_number"] = -1; });
       },
       {"--build", "1"}, "Launcher manifest metadata mismatch", {}},
      // Blob.
      {"upper-case digests",
       [](NetworkInstall& t) {
         // Both values are read before the edit below, because blob_file follows the manifest and
         // would name the upper-case path afterwards.
         const std::string b = t.blob_file(42);
         const std::string s = t.manifest_payload(42).at("binary").at("blob_sha256");
         // Served where the upper-case name points, so the failure is the digest's.
         t.server->put_file("v1/blobs/sha256/" + upper(s.substr(0, 2)) + "/" + upper(s), read_file(t.tree() / b));
         t.edit_manifest(42, [](Json& m) {
           m["binary"]["blob_sha256"] = upper(m["binary"]["blob_sha256"]);
           m["binary"]["raw_sha256"] = upper(m["binary"]["raw_sha256"]);
         });
       },
       {}, "Launcher blob SHA-256 mismatch", {}},
      {"blob byte flipped",
       [](NetworkInstall& t) {
         std::string b = read_file(t.tree() / t.blob_file(42));
         // Flips one bit in the middle byte, leaving the size and the manifest as they were, so
         // only the digest can reveal the change.
         b[b.size() / 2] ^= 0x20;
         t.server->put_file(t.blob_file(42), b);
       },
       {}, "Launcher blob SHA-256 mismatch", {}},
      {"raw digest",
       [](NetworkInstall& t) {
         // The blob digest is left correct, so the download passes and the mismatch is found on
         // the decompressed bytes.
         t.edit_manifest(42, [](Json& m) { m["binary"]["raw_sha256"] = sha("another launcher"); });
       },
       {}, "Launcher raw SHA-256 mismatch", {}},
      {"compression gzip",
       [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["binary"]["compression"] = "gzip"; }); }, {},
       "Unsupported compression: gzip", {}},
      {"compression ZSTD",
       [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["binary"]["compression"] = "ZSTD"; }); }, {},
       "Unsupported compression: ZSTD", {}},
      {"compression empty",
       [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["binary"]["compression"] = ""; }); }, {},
       "Unsupported compression: ", {}},
      {"damaged zstd blob", [&](NetworkInstall& t) { t.replace_blob(42, damaged_zstd, "zstd"); }, {},
       "Failed to decompress launcher binary: " + zstd_error(damaged_zstd), {}},
      {"truncated zstd blob", [&](NetworkInstall& t) { t.replace_blob(42, truncated_zstd, "zstd"); }, {},
       "Failed to decompress launcher binary: " + zstd_error(truncated_zstd), {}},
      {"blob 404", [](NetworkInstall& t) { fs::remove(t.tree() / t.blob_file(42)); }, {},
       "Failed to download launcher binary: HTTP 404 downloading {base}/" + std::string("{blob}"), {}},
      {"blob one byte over its cap",
       [](NetworkInstall& t) {
         // Built at run time because the blob's path contains its digest. The nested braces give
         // an object of the form {"/v1/blobs/...": {"body_size": 67108865}}.
         t.server->set_rules(Json{{"/" + t.blob_file(42), {{"body_size", 67108865}}}}.dump());
       },
       {},
       "Failed to download launcher binary: Response exceeded max size (67108864 bytes) for {base}/{blob}", {}},
      {"one-character blob digest",
       [](NetworkInstall& t) { t.edit_manifest(42, [](Json& m) { m["binary"]["blob_sha256"] = "a"; }); }, {},
       "Failed to download launcher binary: HTTP 404 downloading {base}/v1/blobs/a",
       {"/download/KorvaneLauncher.exe", "/channels/release.json", "/manifests/launcher/release/42.json",
        "/v1/blobs/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    publish(42);
    // Taken before the set-up runs, since that may replace the manifest with something blob_file
    // cannot read.
    const std::string good_blob = blob_file(42);
    c.setup(*this);
    server->clear_requests();
    // The case's options replace the default, so --no-launch is absent here. A refused release
    // must stop the run before any launch.
    auto r = install(c.extra);
    // The braces are escaped because they mark repetition in a regular expression. Replacing both
    // marks turns "{base}/{blob}" into the full blob URL.
    std::string expect = std::regex_replace(c.expect, std::regex("\\{base\\}"), kBase);
    expect = std::regex_replace(expect, std::regex("\\{blob\\}"), good_blob);
    EXPECT_EQ(r.exit_code, 1);
    // The whole error output is compared, so a second line or a stray warning fails the case as
    // well.
    EXPECT_EQ(r.err, "Korvane Client: " + expect + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(target)) << "nothing may be written before every check has passed";
    // An empty list means that the case does not check its requests, not that none are expected.
    if (!c.expect_requests.empty()) {
      EXPECT_EQ(server->requests(), c.expect_requests);
    }
  }
}

TEST_F(NetworkInstall, AnUntrustedCertificateStopsTheFirstDownload) {
  // SetUp asked only about the default options, so availability is checked again for the
  // certificate this test needs.
  if (auto why = HttpsTestServer::unavailable_reason({.cert = ServerCert::Untrusted})) GTEST_SKIP() << *why;
  // Replaces the server that SetUp started. It has to come before publish(), which writes into the
  // tree of the server now running.
  serve(ServerCert::Untrusted);
  publish(42);
  auto r = install();
  EXPECT_EQ(r.exit_code, 1);
  // The text after the prefix is worded by libcurl and its TLS library, so a change of wording
  // there would fail this comparison.
  EXPECT_EQ(r.err,
            "Korvane Client: Failed to download KorvaneLauncher.exe: SSL peer certificate or SSH remote key was not "
            "OK: SSL certificate problem: self-signed certificate\n");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(server->requests(), std::vector<std::string>{}) << "no request may pass an untrusted handshake";
}

}  // namespace
