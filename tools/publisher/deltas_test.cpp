// SPDX-License-Identifier: Apache-2.0
// Deltas through the publisher library: what publish makes and checks, and
// what verify, status and prune make of them.
#include "deltas.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/sha256.hpp>

#include "publisher.hpp"
#include "push.hpp"
#include "release_channel.hpp"
#include "support/demo_deployment.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace pub = korvane::publisher;
namespace crypto = korvane_proto::crypto;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;
using Bytes = std::vector<std::uint8_t>;
using korvane::installer::blob_path;


// A launcher-like file of build `n`: the same body with a few bytes changed
// per build, so that adjacent builds differ a little.
std::string launcher(int n, std::size_t size = 200000) {
  std::mt19937 gen(7);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 7 ? i / 97 : gen());
  for (int b = 1; b <= n; ++b)
    for (std::size_t i = static_cast<std::size_t>(b) * 331; i < size; i += 20011) s[i] = static_cast<char>('A' + b);
  return s;
}

nlohmann::json manifest(const fs::path& tree, int build) {
  auto env = nlohmann::json::parse(read_file(tree / korvane::installer::manifest_path(static_cast<std::uint64_t>(build)).substr(1)));
  auto payload = crypto::base64_decode(env.at("payload_b64").get<std::string>()).value();
  return nlohmann::json::parse(payload.begin(), payload.end());
}

struct Tree {
  TempDir tmp;
  fs::path tree = tmp / "tree";

  std::expected<pub::PublishResult, std::string> publish(int build, const std::string& content, int deltas = 2) {
    const fs::path file = tmp / ("launcher-" + std::to_string(build));
    write_file(file, content);
    pub::PublishOptions o;
    o.tree = tree;
    o.root_launcher = korvane::testing::fixture_root_launcher();
    o.launcher = file;
    o.build = build;
    o.release_seed = korvane::testing::fixture_seed("rel-202612");
    o.deltas = deltas;
    o.allow_downgrade = true;
    o.replace = true;
    return pub::publish(o);
  }
};

TEST(PublishDeltas, FromTheNewestEarlierBuildsEachCheckedAndListed) {
  Tree t;
  for (int b = 1; b <= 3; ++b) ASSERT_TRUE(t.publish(b, launcher(b))) << b;
  auto r = t.publish(4, launcher(4));
  ASSERT_TRUE(r) << r.error();
  // From builds 3 and 2 (the two newest earlier), each applied to its base.
  ASSERT_EQ(r->release.deltas.size(), 2u);
  EXPECT_EQ(r->release.deltas[0].from_build, 3);
  EXPECT_EQ(r->release.deltas[1].from_build, 2);
  EXPECT_TRUE(r->release.deltas[0].applied && r->release.deltas[1].applied);
  EXPECT_NE(pub::summary(*r, t.tree).find(", deltas: from build 3 ("), std::string::npos) << pub::summary(*r, t.tree);

  const nlohmann::json m = manifest(t.tree, 4);
  ASSERT_EQ(m.at("deltas").size(), 2u);
  const std::uint64_t full = m.at("binary").at("blob_size");
  for (const auto& d : m.at("deltas")) {
    EXPECT_EQ(d.at("compression"), "zstd-patch");
    const std::string blob = read_file(t.tree / blob_path(d.at("blob_sha256").get<std::string>()).substr(1));
    EXPECT_EQ(blob.size(), d.at("blob_size").get<std::uint64_t>());
    EXPECT_EQ(crypto::sha256_hex(korvane::testing::bytes(blob)), d.at("blob_sha256"));
    EXPECT_LT(blob.size() * 10, full);  // a small change, a small delta
  }
  EXPECT_EQ(m.at("deltas")[0].at("from_raw_sha256"), manifest(t.tree, 3).at("binary").at("raw_sha256"));
  EXPECT_FALSE(manifest(t.tree, 1).contains("deltas"));  // the first build has no base

  // verify --all applies every delta to its base from the tree.
  auto all = pub::verify_tree_all(t.tree);
  ASSERT_TRUE(all);
  for (const auto& v : *all) ASSERT_TRUE(v.result) << v.build << ": " << v.result.error();
  EXPECT_EQ((*all)[0].result->deltas.size(), 2u);
  EXPECT_TRUE((*all)[0].result->deltas[1].applied);
  EXPECT_NE(pub::summary(*(*all)[0].result).find("deltas: from build 3 ("), std::string::npos);

  // status names the delta blobs; none of them is unreferenced.
  auto st = pub::status_tree(t.tree);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->builds[0].deltas.size(), 2u);
  EXPECT_TRUE(st->unreferenced.empty()) << pub::status_text(*st);
  EXPECT_NE(pub::status_text(*st).find("    delta from "), std::string::npos);

  // prune keeps the deltas of the kept build (their bases are gone from the
  // tree, not from the installs), and removes those of pruned builds.
  pub::PruneOptions keep_one;
  keep_one.tree = t.tree;
  keep_one.keep = 1;
  auto pruned = pub::prune(keep_one);
  ASSERT_TRUE(pruned) << pruned.error();
  for (const auto& d : m.at("deltas")) EXPECT_TRUE(fs::exists(t.tree / blob_path(d.at("blob_sha256").get<std::string>()).substr(1)));
  std::size_t blobs = 0;
  for (const auto& e : fs::recursive_directory_iterator(t.tree / "v1/blobs")) blobs += e.is_regular_file();
  EXPECT_EQ(blobs, 3u);  // build 4's full blob and its two deltas
  auto after = pub::verify_tree_all(t.tree);
  ASSERT_TRUE(after);
  ASSERT_TRUE((*after)[0].result) << (*after)[0].result.error();
  EXPECT_FALSE((*after)[0].result->deltas[0].applied);  // base not in the tree: its digest is checked
}

TEST(PublishDeltas, WhichDeltasAreMade) {
  Tree t;
  ASSERT_TRUE(t.publish(1, launcher(1)));
  ASSERT_TRUE(t.publish(2, launcher(2)));
  // --deltas 0: the manifest is as it was before deltas.
  auto none = t.publish(3, launcher(3), 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(manifest(t.tree, 3).contains("deltas"));
  // --deltas 1: from the newest earlier build only.
  auto one = t.publish(3, launcher(3), 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->release.deltas.size(), 1u);
  EXPECT_EQ(one->release.deltas[0].from_build, 2);
  // A launcher unlike its bases: a delta would save less than a tenth, and is left out.
  std::mt19937 gen(99);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  auto unlike = t.publish(4, noise);
  ASSERT_TRUE(unlike);
  EXPECT_TRUE(unlike->release.deltas.empty());
  EXPECT_FALSE(manifest(t.tree, 4).contains("deltas"));
}

// A base whose blob the tree no longer serves intact gives no delta; the
// others still do.
TEST(PublishDeltas, ABaseTheTreeCannotServeIsSkipped) {
  Tree t;
  ASSERT_TRUE(t.publish(1, launcher(1)));
  ASSERT_TRUE(t.publish(2, launcher(2)));
  const std::string blob2 = blob_path(manifest(t.tree, 2).at("binary").at("blob_sha256").get<std::string>());
  write_file(t.tree / blob2.substr(1), "damaged");
  auto r = t.publish(3, launcher(3));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->release.deltas.size(), 1u);
  EXPECT_EQ(r->release.deltas[0].from_build, 1);
}

// push sends the delta blobs with the other blobs, before any manifest.
TEST(PublishDeltas, PushSendsDeltaBlobsBeforeTheManifests) {
  Tree t;
  ASSERT_TRUE(t.publish(1, launcher(1)));
  ASSERT_TRUE(t.publish(2, launcher(2)));
  const std::string delta = blob_path(manifest(t.tree, 2).at("deltas").at(0).at("blob_sha256").get<std::string>()).substr(1);
  auto plan = pub::plan_push(t.tree, "max-age=60");
  ASSERT_TRUE(plan) << plan.error();
  const auto at = [&](const std::string& path) {
    return std::find_if(plan->begin(), plan->end(), [&](const pub::PlannedObject& o) { return o.path == path; });
  };
  ASSERT_NE(at(delta), plan->end());
  EXPECT_EQ(at(delta)->kind, pub::ObjectKind::Blob);
  EXPECT_LT(at(delta), at("manifests/launcher/release/1.json"));
}

// A source of documents in memory.
class MemorySource final : public korvane::installer::ReleaseSource {
 public:
  std::map<std::string, Bytes, std::less<>> files;
  [[nodiscard]] std::string_view verb() const override { return "read"; }
  [[nodiscard]] std::expected<Bytes, std::string> get(std::string_view path, std::uint64_t max_bytes) override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(std::string(path) + ": not found");
    if (it->second.size() > max_bytes) return std::unexpected(std::string(path) + ": too large");
    return it->second;
  }
};

// The check publish runs before the head goes live refuses a delta whose
// result is not the manifest's launcher (made against another base), one
// whose blob is damaged and one that is missing.
TEST(PublishDeltas, TheCheckRefusesADeltaThatDoesNotRebuildTheLauncher) {
  const auto b = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  pub::PublishedBase base{1, b(launcher(1)), ""};
  base.raw_sha256 = crypto::sha256_hex(base.raw);
  const Bytes target = b(launcher(2));
  korvane_proto::dto::ArtifactManifest m;
  m.binary.raw_sha256 = crypto::sha256_hex(target);
  m.binary.raw_size = target.size();
  auto lookup = [&](std::string_view raw) -> const pub::PublishedBase* { return raw == base.raw_sha256 ? &base : nullptr; };
  auto with_delta = [&](const Bytes& blob, MemorySource& src) {
    m.deltas = {{base.raw_sha256, crypto::sha256_hex(blob), blob.size(), "zstd-patch"}};
    src.files[blob_path(m.deltas[0].blob_sha256)] = blob;
  };

  MemorySource good;
  with_delta(pub::make_delta(base.raw, target, 19).value(), good);
  auto ok = pub::check_deltas(good, m, lookup);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE((*ok)[0].applied);

  Bytes other = base.raw;
  for (std::size_t i = 0; i < other.size(); i += 50) other[i] ^= 0x77;
  Bytes target_of_other = other;
  target_of_other[100] ^= 1;
  MemorySource wrong_base;
  with_delta(pub::make_delta(other, target_of_other, 19).value(), wrong_base);
  auto refused = pub::check_deltas(wrong_base, m, lookup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("delta /v1/blobs/sha256/")) << refused.error();
  EXPECT_NE(refused.error().find(" from build 1: invalid format: delta "), std::string::npos) << refused.error();

  MemorySource damaged;
  Bytes blob = pub::make_delta(base.raw, target, 19).value();
  with_delta(blob, damaged);
  damaged.files.begin()->second[blob.size() / 2] ^= 1;
  auto flipped = pub::check_deltas(damaged, m, lookup);
  ASSERT_FALSE(flipped);
  EXPECT_TRUE(flipped.error().ends_with(": invalid format: delta blob SHA-256 mismatch")) << flipped.error();
  damaged.files.clear();
  auto missing = pub::check_deltas(damaged, m, lookup);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().ends_with(": not found")) << missing.error();
}

}  // namespace
