// SPDX-License-Identifier: Apache-2.0
// verify: a tree or a server checked the way the installer checks it, and
// the publisher's own checks on top.
#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>

#include "publisher_internal.hpp"
#include "zstd_stream.hpp"

namespace korvane::publisher::internal {
namespace {

// The installer says which digest failed; an operator also wants both
// digests: " (expected {manifest's}, got {actual})", from the documents read
// again without their checks ("" when they cannot be read again).
std::string digest_detail(channel::ReleaseSource& source, std::optional<std::uint64_t> build,
                          const std::string& failure) {
  // The choice rests on the exact wording of the failure. If those messages change, the detail
  // disappears without any error, since other texts return an empty string.
  const bool blob = failure == "Launcher blob SHA-256 mismatch";
  if (!blob && failure != "Launcher raw SHA-256 mismatch") return {};
  auto payload_of = [&](std::string_view path, std::uint64_t cap) -> std::optional<Bytes> {
    auto doc = source.get(path, cap);
    if (!doc) return std::nullopt;
    auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(*doc));
    if (!env) return std::nullopt;
    auto payload = crypto::base64_decode(env->payload_b64);
    if (!payload) return std::nullopt;
    return std::move(*payload);
  };
  // With no build requested, the number is taken from the head, so that the same manifest is
  // looked up again.
  if (!build) {
    auto head_payload = payload_of(channel::kChannelPath, channel::kChannelCap);
    if (!head_payload) return {};
    auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*head_payload));
    if (!head || !head->launcher) return {};
    build = static_cast<std::uint64_t>(head->launcher->build_number);
  }
  auto manifest_payload = payload_of(channel::manifest_path(*build), channel::kManifestCap);
  if (!manifest_payload) return {};
  auto manifest = dto::from_json<dto::ArtifactManifest>(std::span<const std::uint8_t>(*manifest_payload));
  if (!manifest) return {};
  auto stored = source.get(channel::blob_path(manifest->binary.blob_sha256), channel::kBlobCap);
  if (!stored) return {};
  std::string actual;
  // A blob mismatch is about the stored bytes, so they are hashed as they are. A raw mismatch is
  // about the launcher itself: a "zstd" blob is decompressed before hashing, and with other
  // compression values the stored bytes are hashed directly.
  if (blob) {
    actual = crypto::sha256_hex(*stored);
  } else if (manifest->binary.compression == "zstd") {
    auto raw = channel::zstd_decompress_all(*stored);
    if (!raw) return {};
    actual = crypto::sha256_hex(*raw);
  } else {
    actual = crypto::sha256_hex(*stored);
  }
  return " (expected " + (blob ? manifest->binary.blob_sha256 : manifest->binary.raw_sha256) + ", got " + actual + ")";
}

}  // namespace

// Runs the channel's own checks first, root launcher and then release, and afterwards compares
// what they delivered with what the head and manifest state. The first failure is returned, so a
// result means that all of the checks passed.
std::expected<VerifyResult, std::string> verify_source(channel::ReleaseSource& source,
                                                       std::optional<std::int32_t> requested, const Trust& trust,
                                                       std::int64_t now, const BaseLookup& delta_bases) {
  // An empty digest or key list in `trust` stands for the deployment's built-in value; the pinned
  // keys are loaded only in that case.
  const std::string_view root_sha =
      trust.root_launcher_sha256.empty() ? korvane::installer::deployment::kRootLauncherSha256 : trust.root_launcher_sha256;
  KV_TRY_VOID(channel::fetch_root_launcher(source, root_sha));
  std::vector<crypto::RuntimePubKey> pinned;
  if (trust.keys.empty()) {
    KV_TRY(pinned, channel::load_pinned_keys());
  }
  const auto& keys = trust.keys.empty() ? pinned : trust.keys;
  std::optional<std::uint64_t> build;
  if (requested) build = static_cast<std::uint64_t>(*requested);
  auto verified = channel::fetch_verified_release(source, keys, build, trust.context);
  // The detail is added only on failure, at the price of reading the documents again.
  if (!verified) return std::unexpected(verified.error() + digest_detail(source, build, verified.error()));
  const channel::VerifiedRelease& rel = *verified;

  const dto::ChannelHead& head = rel.head.value;
  const dto::BinaryEntry& bin = rel.manifest.value.binary;
  // Sizes in the result are measured from the fetched bytes, and digests come from the verified
  // manifest. The result is filled before the remaining checks because they compare against it; a
  // failed check discards it.
  VerifyResult r;
  r.build = static_cast<std::int32_t>(rel.build);
  r.head_kid = rel.head.kid;
  r.manifest_kid = rel.manifest.kid;
  r.effective_revoked = rel.revoked;
  r.declared_revoked = head.revoked_kids;
  r.manifest_sha256 = crypto::sha256_hex(rel.manifest_document);
  r.blob_sha256 = bin.blob_sha256;
  r.blob_size = rel.blob_size;
  r.raw_sha256 = bin.raw_sha256;
  r.raw_size = rel.raw.size();
  r.compression = bin.compression;
  // An installer that enforces the head's lifetime refuses it; a publisher must hear it first.
  if (head_expired(head.expires_at, now))
    return std::unexpected("Channel head expired at " + utc_text(head.expires_at) + " (expires_at " +
                           std::to_string(head.expires_at) + "); publish again to renew it");
  // Not read by the installer, but a head that names this build should name this document.
  if (head.launcher && head.launcher->build_number == r.build && head.launcher->manifest_sha256 != r.manifest_sha256)
    return std::unexpected("Channel head manifest_sha256 does not match " + channel::manifest_path(rel.build));
  if (bin.blob_size != r.blob_size)
    return std::unexpected("Launcher blob size mismatch (manifest " + std::to_string(bin.blob_size) + ", blob " +
                           std::to_string(r.blob_size) + " bytes)");
  if (bin.raw_size != r.raw_size)
    return std::unexpected("Launcher raw size mismatch (manifest " + std::to_string(bin.raw_size) + ", launcher " +
                           std::to_string(r.raw_size) + " bytes)");
  // `delta_bases` finds the older launchers that deltas start from; verify_url passes none and
  // gets the default of the parameter.
  KV_TRY(r.deltas, check_deltas(source, rel.manifest.value, delta_bases));
  return r;
}

// Leaves out "ok" and "command", so summary_json can put them in front and merge these keys after
// them.
nlohmann::ordered_json release_json(const VerifyResult& r) {
  return {{"build", r.build},
          {"raw_size", r.raw_size},
          {"raw_sha256", r.raw_sha256},
          {"blob_size", r.blob_size},
          {"blob_sha256", r.blob_sha256},
          {"compression", r.compression},
          {"manifest_sha256", r.manifest_sha256},
          {"head_kid", r.head_kid},
          {"manifest_kid", r.manifest_kid},
          {"revoked", r.effective_revoked},
          {"declared_revoked", r.declared_revoked},
          {"deltas", deltas_json(r.deltas)}};
}

std::string revocations_text(const VerifyResult& r) {
  std::string text = "revoked: " + joined(r.effective_revoked);
  // The lists are compared as a whole, so the declared one is printed only where it differs from
  // what is in effect.
  if (r.declared_revoked != r.effective_revoked)
    text += " (declared: " + joined(r.declared_revoked) + "; not in effect, the head's key may not revoke)";
  return text;
}

}  // namespace korvane::publisher::internal

namespace korvane::publisher {
using namespace internal;

std::expected<VerifyResult, std::string> verify_tree(const fs::path& tree, std::optional<std::int32_t> build,
                                                     const Trust& trust) {
  // `source` and `bases` are locals that the lookup uses by reference, so they have to live until
  // verify_source returns, as they do here.
  TreeSource source(tree);
  TreeBases bases(source, list_builds(tree));
  return verify_source(source, build, trust, trust.now ? trust.now : unix_now(),
                       [&](std::string_view raw) { return bases.find(raw); });
}

std::expected<VerifyResult, std::string> verify_url(const std::string& base_url, std::optional<std::int32_t> build,
                                                    const Trust& trust) {
  channel::HttpsReleaseSource source(base_url);
  return verify_source(source, build, trust, trust.now ? trust.now : unix_now());
}

std::string summary(const VerifyResult& r) {
  return "ok: launcher build " + std::to_string(r.build) + " (" + std::to_string(r.raw_size) + " bytes, sha256 " +
         r.raw_sha256 + ", " + r.compression + "), head signed by " + r.head_kid + ", manifest signed by " +
         r.manifest_kid + ", " + revocations_text(r) + deltas_text(r.deltas);
}

std::string summary_json(const VerifyResult& r) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "verify"}};
  j.update(release_json(r));
  return json_line(j);
}

// The outer error is kept for a tree that cannot be checked at all: no folder, or no manifests.
// Otherwise each build gets its own verdict and a failing one does not stop the rest.
std::expected<std::vector<BuildVerdict>, std::string> verify_tree_all(const fs::path& tree, const Trust& trust) {
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return std::unexpected(tree.string() + ": not a release tree (no such folder)");
  std::vector<BuildVerdict> out;
  auto builds = list_builds(tree);
  if (builds.empty()) return std::unexpected(tree.string() + ": the tree holds no launcher manifest");
  // Each call starts from a new source and checks the root launcher and the head again, so a fault
  // in either, such as an expired head, shows up in the verdict of every build.
  for (const std::int32_t n : builds) out.push_back({n, verify_tree(tree, n, trust)});
  return out;
}

}  // namespace korvane::publisher
