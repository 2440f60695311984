// korvane-publish as a publisher runs it: the real executable, real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "support/process.hpp"
#include "zstd_stream.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using korvane::testing::ProcessResult;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const fs::path kPublisher = KORVANE_PUBLISHER_EXE;
const fs::path kSource = KORVANE_SOURCE_DIR;
const fs::path kRelSeed = kSource / "testing/fixtures/keys/rel-202612.seed.hex";
const fs::path kRecSeed = kSource / "testing/fixtures/keys/rec-2026.seed.hex";
const fs::path kRootLauncher = kSource / "testing/fixtures/root-launcher/KorvaneLauncher.exe";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string sha(const std::string& s) { return crypto::sha256_hex(bytes(s)); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The payload of an envelope document, as JSON.
nlohmann::json payload_of(const std::string& document) {
  auto env = nlohmann::json::parse(document);
  auto raw = crypto::base64_decode(env.at("payload_b64").get<std::string>());
  EXPECT_TRUE(raw.has_value());
  return nlohmann::json::parse(raw.value_or(std::vector<std::uint8_t>{}));
}

class Publisher : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path tree = tmp / "tree";
  fs::path launcher = tmp / "korvane-launcher.exe";
  std::string launcher_content = "#!/bin/sh\necho launcher\n" + std::string(3000, 'L');

  void SetUp() override { write_file(launcher, launcher_content); }

  ProcessResult run(std::vector<std::string> args) const {
    auto r = korvane::testing::run_process(kPublisher, args);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(ProcessResult{});
  }

  std::vector<std::string> publish_args(int build, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"publish",    "--tree",          tree.string(), "--root-launcher",
                                  kRootLauncher.string(), "--launcher", launcher.string(),
                                  "--build",    std::to_string(build), "--release-seed", kRelSeed.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  void publish_ok(int build, std::vector<std::string> extra = {}) const {
    auto r = run(publish_args(build, std::move(extra)));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  ProcessResult verify(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"verify", "--tree", tree.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  }
};

TEST_F(Publisher, PublishedTreeHasTheResourceLayoutAndVerifies) {
  publish_ok(42, {"--version", "2026.12.1"});

  EXPECT_EQ(read_file(tree / "download/KorvaneLauncher.exe"), read_file(kRootLauncher));
  const std::string manifest_doc = read_file(tree / "manifests/launcher/release/42.json");
  const std::string head_doc = read_file(tree / "channels/release.json");
  auto manifest = payload_of(manifest_doc);
  auto head = payload_of(head_doc);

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
  EXPECT_EQ(bin.at("raw_sha256"), sha(launcher_content));
  EXPECT_EQ(bin.at("raw_size"), launcher_content.size());

  const std::string blob_sha = bin.at("blob_sha256");
  const std::string blob = read_file(tree / "v1/blobs/sha256" / blob_sha.substr(0, 2) / blob_sha);
  EXPECT_EQ(sha(blob), blob_sha);
  EXPECT_EQ(bin.at("blob_size"), blob.size());
  auto raw = korvane::installer::zstd_decompress_all(bytes(blob));
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(std::string(raw->begin(), raw->end()), launcher_content);

  EXPECT_EQ(head.at("channel"), "release");
  EXPECT_EQ(head.at("launcher").at("build_number"), 42);
  EXPECT_EQ(head.at("launcher").at("manifest_sha256"), sha(manifest_doc));
  EXPECT_EQ(head.at("revoked_kids"), nlohmann::json::array());
  EXPECT_LT(head.at("issued_at").get<std::int64_t>(), head.at("expires_at").get<std::int64_t>());

  // Served files are public, and the atomic writes leave no temporaries behind.
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << e.path();
  }

  auto v = verify();
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "ok: launcher build 42 (" + std::to_string(launcher_content.size()) + " bytes, sha256 " +
                       sha(launcher_content) +
                       ", zstd), head signed by rel-202612, manifest signed by rel-202612, revoked: none\n");
}

TEST_F(Publisher, RoundTripVariants) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> publishes;  // extra publish arguments, one run per entry (build 40 + i)
    std::vector<std::string> verify_extra;
    std::string expect;  // verify stdout prefix, or "korvane-publish: ..." on stderr
  };
  const std::string rec = kRecSeed.string();
  const std::vector<Case> cases = {
      {"uncompressed", {{"--compression", "none"}}, {}, "ok: launcher build 40 ("},
      {"older build by --build", {{}, {}}, {"--build", "40"}, "ok: launcher build 40 ("},
      {"head names the newest", {{}, {}}, {}, "ok: launcher build 41 ("},
      {"release key cannot revoke", {{"--revoke", "rel-202612", "rec-2026"}}, {},
       "ok: launcher build 40"},
      {"revocation key revokes the release key",
       {{"--head-seed", rec, "--head-kid", "rec-2026", "--revoke", "rel-202612"}}, {},
       "korvane-publish: Invalid launcher manifest signature: revoked key id: rel-202612\n"},
      {"revoked release key, manifest by the revocation key",
       {{"--release-seed", rec, "--kid", "rec-2026", "--head-seed", rec, "--head-kid", "rec-2026", "--revoke",
         "rel-202612"}},
       {}, "ok: launcher build 40 "},
      {"unknown kid", {{"--kid", "rel-1999"}}, {}, "korvane-publish: Invalid channel signature: unknown key id: rel-1999\n"},
      {"pinned kid, wrong key", {{"--release-seed", rec}}, {},
       "korvane-publish: Invalid channel signature: invalid signature\n"},
      {"other context string", {{"--context-hex", "000102030405060708090a0b0c0d0e0f1011120a"}}, {},
       "korvane-publish: Invalid channel signature: invalid signature\n"},
      {"--build of an unpublished build", {{}}, {"--build", "77"},
       "korvane-publish: Failed to read launcher manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    for (std::size_t i = 0; i < c.publishes.size(); ++i) {
      // A later --release-seed overrides the default one: the parser refuses
      // duplicates, so build the argument list without the default then.
      auto args = publish_args(static_cast<int>(40 + i));
      const auto& extra = c.publishes[i];
      if (std::find(extra.begin(), extra.end(), "--release-seed") != extra.end()) args.resize(args.size() - 2);
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto v = verify(c.verify_extra);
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
    std::function<void(const fs::path& tree)> tamper;
    std::string expect;
  };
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
         env["kid"] = "rec-2026";
         write_file(p, env.dump());
       },
       "Invalid channel signature: invalid signature"},
      {"blob byte flipped", [&](const fs::path& t) {
         auto p = blob_of(t);
         std::string b = read_file(p);
         b[b.size() / 2] ^= 0x01;
         write_file(p, b);
       },
       "Launcher blob SHA-256 mismatch"},
      {"blob missing", [&](const fs::path& t) { fs::remove(blob_of(t)); }, "Failed to read launcher binary: "},
      {"root launcher replaced", [](const fs::path& t) { write_file(t / "download/KorvaneLauncher.exe", "other"); },
       "KorvaneLauncher.exe SHA-256 mismatch (expected " + sha(read_file(kRootLauncher)) + ", got " + sha("other") +
           ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    publish_ok(42);
    c.tamper(tree);
    auto v = verify();
    EXPECT_EQ(v.exit_code, 1);
    EXPECT_TRUE(v.err.starts_with("korvane-publish: " + c.expect)) << v.err;
    EXPECT_EQ(std::count(v.err.begin(), v.err.end(), '\n'), 1) << v.err;
    EXPECT_EQ(v.out, "");
  }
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
  EXPECT_EQ(fs::status(seed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto seed_bytes = crypto::decode_hex_32(seed_hex);
  ASSERT_TRUE(seed_bytes.has_value());
  auto derived = crypto::ed25519_public_key_from_seed(*seed_bytes);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(crypto::hex_encode(*derived), pub_hex);
  EXPECT_NE(r.out.find(pub_hex), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(seed_hex), std::string::npos);
  EXPECT_EQ(r.err, "");

  // Refuses to overwrite either file, and writes nothing then.
  for (const auto& [s, p] : std::vector<std::pair<fs::path, fs::path>>{{seed, tmp / "keys/other.pub"},
                                                                         {tmp / "keys/other.seed", pub}}) {
    auto again = run({"keygen", "--out-seed", s.string(), "--out-pub", p.string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already exists; refusing to overwrite it"), std::string::npos) << again.err;
    EXPECT_FALSE(fs::exists(tmp / "keys/other.pub"));
    EXPECT_FALSE(fs::exists(tmp / "keys/other.seed"));
  }
  EXPECT_EQ(trimmed(read_file(seed)), seed_hex);

  // The new key publishes; this build's pinned keys do not know it.
  auto args = publish_args(5);
  args[args.size() - 1] = seed.string();
  auto p = run(args);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out.find(seed_hex), std::string::npos);
  auto head = nlohmann::json::parse(read_file(tree / "channels/release.json"));
  auto sig = crypto::base64_decode(head.at("sig_b64").get<std::string>()).value();
  auto payload = crypto::base64_decode(head.at("payload_b64").get<std::string>()).value();
  std::vector<std::uint8_t> signed_bytes(korvane_proto::deployment::kEnvelopeContext.begin(),
                                         korvane_proto::deployment::kEnvelopeContext.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  EXPECT_TRUE(crypto::ed25519_verify_strict(*derived, signed_bytes, sig).has_value());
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
    auto args = publish_args(3);
    args.back() = (tmp / "bad.seed").string();
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: --release-seed " + (tmp / "bad.seed").string() +
                         ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)\n");
    EXPECT_FALSE(fs::exists(tree));
  }
}

TEST_F(Publisher, HelpAndArgumentErrors) {
  for (const std::vector<std::string>& a : {std::vector<std::string>{"--help"}, {"publish", "--help"}, {"-h"}}) {
    auto h = run(a);
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_NE(h.out.find("korvane-publish publish --tree DIR"), std::string::npos);
    EXPECT_EQ(h.err, "");
  }

  const std::string l = launcher.string(), t = tree.string(), s = kRelSeed.string(), root = kRootLauncher.string();
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "missing command (keygen, publish or verify); see --help"},
      {{"sign"}, "unknown command 'sign' (keygen, publish or verify); see --help"},
      {{"keygen", "--out-seed", "x"}, "keygen needs --out-pub"},
      {{"keygen", "--out-seed"}, "--out-seed needs a value"},
      {{"verify"}, "verify needs --tree"},
      {{"verify", "--tree", t, "--tree", t}, "--tree given twice"},
      {{"verify", "--tree", t, "extra"}, "unexpected argument 'extra' for verify"},
      {{"verify", "--tree", t, "--kid", "x"}, "unknown option --kid for verify"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--build", "42"},
       "publish needs --release-seed"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "4x2"},
       "--build must be a whole number from 1 to 2147483647, got '4x2'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "0"},
       "--build must be a whole number from 1 to 2147483647, got '0'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build",
        "2147483648"},
       "--build must be a whole number from 1 to 2147483647, got '2147483648'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "1",
        "--compression", "gzip"},
       "--compression must be zstd or none, got 'gzip'"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "1",
        "--head-seed", s},
       "--head-seed and --head-kid go together"},
      {{"publish", "--tree", t, "--root-launcher", root, "--launcher", l, "--release-seed", s, "--build", "1",
        "--context-hex", "00"},
       "--context-hex must be 40 lower-case hex digits ending in 0a (a line feed)"},
      {{"publish", "--tree", t, "--root-launcher", (tmp / "none").string(), "--launcher", l, "--release-seed", s,
        "--build", "1"},
       (tmp / "none").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "korvane-publish: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
