// SPDX-License-Identifier: Apache-2.0
// A refresh over an existing install through the real installer binary and
// the HTTPS test server on the deployment URL's port, trees laid out by the
// publisher library: a delta that applies replaces the full blob, and every
// fault on the delta path ends in an install from the full blob, with the
// state file as after a full install. Natively the messages are checked
// too; under Wine the runs are silent and the exit status and files tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include "deltas.hpp"
#include "publisher.hpp"
#include "support/demo_deployment.hpp"
#include "support/demo_server_test.hpp"
#include "support/https_test_server.hpp"
#include "support/process.hpp"
#include "win32/https_fetch.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using Json = nlohmann::ordered_json;

const fs::path kInstaller = KORVANE_INSTALLER_EXE;
const fs::path kRootLauncher = korvane::testing::fixture_root_launcher();
const fs::path kRelSeed = korvane::testing::fixture_seed("rel-202612");
const std::string kBase(korvane::installer::deployment::kDownloadBaseUrl);
constexpr bool kSilent = KORVANE_DELTA_TEST_SILENT;  // Windows: no message box under Wine

std::string sha(std::string_view s) { return crypto::sha256_hex(korvane::testing::bytes(s)); }

// A launcher-like executable of build `n`: one body, a few bytes changed per build.
std::string launcher(int n) {
  std::mt19937 gen(11);
  std::string s(300000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 5 ? i / 61 : gen());
  for (int b = 1; b <= n; ++b)
    for (std::size_t i = static_cast<std::size_t>(b) * 577; i < s.size(); i += 30011) s[i] = static_cast<char>('a' + b);
  return s;
}

std::string blob_file(const std::string& sha256) { return "v1/blobs/sha256/" + sha256.substr(0, 2) + "/" + sha256; }

// Public members: the fault table's rows take the fixture by reference.
class DeltaInstall : public korvane::testing::DemoServerTest {
 public:
  fs::path tree() const { return server->root(); }

  void publish(int build, int deltas = 2) const {
    const fs::path file = tmp / ("launcher-" + std::to_string(build) + ".exe");
    write_file(file, launcher(build));
    korvane::publisher::PublishOptions o;
    o.tree = tree();
    o.root_launcher = kRootLauncher;
    o.launcher = file;
    o.build = build;
    o.release_seed = kRelSeed;
    o.deltas = deltas;
    o.allow_downgrade = true;
    o.replace = true;
    auto r = korvane::publisher::publish(o);
    ASSERT_TRUE(r) << r.error();
  }

  static std::string manifest_file(int build) {
    return korvane::installer::manifest_path(static_cast<std::uint64_t>(build)).substr(1);
  }
  Json manifest(int build) const {
    return Json::parse(korvane::testing::envelope_payload(read_file(tree() / manifest_file(build))));
  }
  // The manifest of `build` with `edit` applied, signed again with the release fixture key.
  void edit_manifest(int build, const std::function<void(Json&)>& edit) const {
    Json m = manifest(build);
    edit(m);
    server->put_file(manifest_file(build), korvane::testing::signed_document(kRelSeed, "rel-202612", m.dump()));
  }
  std::string delta_file() const { return blob_file(manifest(2).at("deltas").at(0).at("blob_sha256")); }
  std::string full_file() const { return blob_file(manifest(2).at("binary").at("blob_sha256")); }

  korvane::testing::ProcessResult install(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--target-dir", target.string(), "--no-shortcuts", "--no-launch"};
    if (kSilent) args.push_back("--silent");
    args.insert(args.end(), extra.begin(), extra.end());
    korvane::testing::ProcessOptions o;
    o.cwd = tmp.path();
    o.env["HOME"] = (tmp / "home").string();
    o.env["XDG_DATA_HOME"] = (tmp / "home/.local/share").string();
    auto r = korvane::testing::run_process(kInstaller, args, o);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(korvane::testing::ProcessResult{});
  }

  // Builds 1 and 2 published (2 with a delta from 1), build 1 installed.
  void installed_build_1() const {
    fs::remove_all(target);
    for (const auto& e : fs::directory_iterator(tree()))
      if (!e.path().filename().string().starts_with("_")) fs::remove_all(e.path());
    server->set_rules("{}");
    publish(1);
    publish(2);
    ASSERT_EQ(manifest(2).at("deltas").size(), 1u);
    auto r = install({"--build", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    server->clear_requests();
  }

  std::vector<std::string> requests_upto(const std::string& last) const {
    return {"/download/KorvaneLauncher.exe", "/channels/release.json", "/manifests/launcher/release/2.json",
            "/" + last};
  }

  void expect_build_2(const Json& launcher_record) const {
    EXPECT_EQ(read_file(target / "launcher/2/korvane-launcher.exe"), launcher(2));
    EXPECT_EQ(read_file(target / "KorvaneLauncher.exe"), read_file(kRootLauncher));
    auto state = Json::parse(read_file(target / "state.json"));
    EXPECT_EQ(state.at("launcher").at("active_build"), 2);
    EXPECT_EQ(state.at("launcher").at("active_sha256"), sha(launcher(2)));
    EXPECT_EQ(state.at("launcher"), launcher_record);
    EXPECT_EQ(state.at("high_water_builds").at("launcher").at("release"), 2);
  }
};

TEST_F(DeltaInstall, EveryFaultOfTheDeltaPathEndsInstalledFromTheFullBlob) {
  // The reference: the delta applies, and the full blob is never fetched.
  installed_build_1();
  auto ok = install();
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(server->requests(), requests_upto(delta_file()));
  const Json after_full = Json::parse(read_file(target / "state.json")).at("launcher");
  expect_build_2(after_full);

  struct Row {
    const char* name;
    std::function<void(DeltaInstall&)> fault;
    bool delta_fetched;  // whether the delta is asked for at all
  };
  const std::vector<Row> rows = {
      {"delta 404", [](DeltaInstall& t) { fs::remove(t.tree() / t.delta_file()); }, true},
      {"delta truncated",
       [](DeltaInstall& t) {
         const std::string d = read_file(t.tree() / t.delta_file());
         t.server->put_file(t.delta_file(), d.substr(0, d.size() / 2));
       },
       true},
      {"delta cut off by the server",
       [](DeltaInstall& t) {
         const auto size = fs::file_size(t.tree() / t.delta_file());
         t.server->set_rules(Json{{"/" + t.delta_file(), {{"content_length", size + 50}}}}.dump());
       },
       true},
      {"delta with one flipped byte",
       [](DeltaInstall& t) {
         std::string d = read_file(t.tree() / t.delta_file());
         d[d.size() / 2] ^= 0x01;
         t.server->put_file(t.delta_file(), d);
       },
       true},
      {"delta whose digests match but whose result does not (made against another base)",
       [](DeltaInstall& t) {
         std::string other = launcher(1);
         for (std::size_t i = 0; i < other.size(); i += 97) other[i] ^= 0x5A;
         std::string next = other;
         next[4000] ^= 1;
         auto d = korvane::publisher::make_delta(korvane::testing::bytes(other), korvane::testing::bytes(next), 19);
         ASSERT_TRUE(d);
         const std::string blob(d->begin(), d->end());
         t.server->put_file(blob_file(sha(blob)), blob);
         t.edit_manifest(2, [&](Json& m) {
           m["deltas"][0]["blob_sha256"] = sha(blob);
           m["deltas"][0]["blob_size"] = blob.size();
         });
       },
       true},
      {"base file changed on disk",
       [](DeltaInstall& t) {
         std::string b = launcher(1);
         b[10] ^= 1;
         write_file(t.target / "launcher/1/korvane-launcher.exe", b);
       },
       false},
      {"base file missing", [](DeltaInstall& t) { fs::remove(t.target / "launcher/1/korvane-launcher.exe"); }, false},
      {"state file naming another digest",
       [](DeltaInstall& t) {
         auto state = Json::parse(read_file(t.target / "state.json"));
         state["launcher"]["active_sha256"] = sha("another launcher");
         write_file(t.target / "state.json", state.dump(2));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    installed_build_1();
    row.fault(*this);
    const std::string full = full_file();
    auto r = install();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (!kSilent) {
      EXPECT_EQ(r.err, "");
    }
    std::vector<std::string> expected = requests_upto(full);
    if (row.delta_fetched) expected.insert(expected.end() - 1, "/" + delta_file());
    EXPECT_EQ(server->requests(), expected);
    expect_build_2(after_full);
  }
}

// With the full blob gone too, the full path's failure is the one reported,
// once, and the install stays at build 1.
TEST_F(DeltaInstall, FullBlobMissingTooFailsWithTheFullPathsMessageOnce) {
  installed_build_1();
  const std::string delta = delta_file(), full = full_file();
  fs::remove(tree() / delta);
  fs::remove(tree() / full);
  const std::string state = read_file(target / "state.json");
  auto r = install();
  EXPECT_EQ(r.exit_code, 1);
  if (!kSilent) {
    // The full path's message, alone: nothing of the delta's own 404.
    EXPECT_EQ(r.err, "Korvane Client: Failed to download launcher binary: HTTP 404 downloading " + kBase + "/" + full +
                         "\n");
  }
  std::vector<std::string> expected = requests_upto(full);
  expected.insert(expected.end() - 1, "/" + delta);
  EXPECT_EQ(server->requests(), expected);
  EXPECT_EQ(read_file(target / "state.json"), state);
  EXPECT_FALSE(fs::exists(target / "launcher/2"));
}

// A tree without deltas, and a fresh install from a tree with them, send
// exactly the four requests of a full install.
TEST_F(DeltaInstall, NoDeltaInTheTreeOrNoInstallSendsTodaysRequests) {
  publish(1, 0);
  publish(2, 0);
  ASSERT_FALSE(manifest(2).contains("deltas"));
  ASSERT_EQ(install({"--build", "1"}).exit_code, 0);
  server->clear_requests();
  ASSERT_EQ(install().exit_code, 0);
  EXPECT_EQ(server->requests(), requests_upto(full_file()));
  EXPECT_EQ(read_file(target / "launcher/2/korvane-launcher.exe"), launcher(2));

  fs::remove_all(target);
  publish(2);
  ASSERT_EQ(manifest(2).at("deltas").size(), 1u);
  server->clear_requests();
  ASSERT_EQ(install().exit_code, 0);
  EXPECT_EQ(server->requests(), requests_upto(full_file()));
  EXPECT_EQ(read_file(target / "launcher/2/korvane-launcher.exe"), launcher(2));
}

}  // namespace
