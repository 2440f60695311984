#include "download.hpp"

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>

#include "win32/https_fetch.hpp"
#include "zstd_stream.hpp"

namespace korvane::installer {
namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kRootLauncherCap = 16ull << 20;
constexpr std::uint64_t kChannelCap = 256ull << 10;
constexpr std::uint64_t kManifestCap = 256ull << 10;
constexpr std::uint64_t kBlobCap = 64ull << 20;

std::string url_for(std::string_view path) { return std::string(deployment::kDownloadBaseUrl) + std::string(path); }

std::expected<Bytes, std::string> fetch(const std::string& url, std::uint64_t cap, std::string_view failure_prefix) {
  auto body = win32::https_get_bytes(url, cap);
  if (!body) return std::unexpected(std::string(failure_prefix) + body.error().display());
  return std::move(*body);
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "/v1/blobs/sha256/{prefix}/{sha}" when the digest text starts with two whole
// characters, else "/v1/blobs/{sha}".
std::string blob_path(const std::string& sha) {
  const bool two_whole_chars = sha.size() >= 2 && (sha.size() == 2 || (static_cast<unsigned char>(sha[2]) & 0xC0) != 0x80);
  if (two_whole_chars) return "/v1/blobs/sha256/" + sha.substr(0, 2) + "/" + sha;
  return "/v1/blobs/" + sha;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> data) { return crypto::sha256_hex(data); }

std::expected<Bytes, std::string> download_root_launcher() {
  KV_TRY(Bytes body, fetch(url_for("/download/KorvaneLauncher.exe"), kRootLauncherCap,
                           "Failed to download KorvaneLauncher.exe: "));
  const std::string actual = sha256_hex(body);
  if (actual != deployment::kRootLauncherSha256)
    return std::unexpected("KorvaneLauncher.exe SHA-256 mismatch (expected " +
                           std::string(deployment::kRootLauncherSha256) + ", got " + actual + ")");
  return body;
}

std::expected<VerifiedPayload, std::string> download_verified_payload(std::optional<std::uint64_t> requested_build) {
  auto keys = crypto::pinned_manifest_pubkeys();
  if (!keys) return std::unexpected("Failed to load pinned manifest keys: " + keys.error().display());

  KV_TRY(Bytes head_doc, fetch(url_for("/channels/release.json"), kChannelCap, "Failed to download release channel: "));
  auto head_env = dto::from_json<dto::SignedEnvelope>(as_text(head_doc));
  if (!head_env) return std::unexpected("Invalid channel JSON: " + head_env.error().display());
  // The head itself is never checked against a revocation list.
  auto head = crypto::verify_signed_envelope<dto::ChannelHead>(*head_env, *keys, {});
  if (!head) return std::unexpected("Invalid channel signature: " + head.error().display());
  if (head->value.channel != "release") return std::unexpected("Unexpected channel: " + head->value.channel);

  std::uint64_t build = 0;
  if (requested_build) {
    build = *requested_build;
  } else {
    if (!head->value.launcher || head->value.launcher->build_number <= 0)
      return std::unexpected(std::string("Release channel has no launcher build"));
    build = static_cast<std::uint64_t>(head->value.launcher->build_number);
  }

  KV_TRY(Bytes manifest_doc, fetch(url_for("/manifests/launcher/release/" + std::to_string(build) + ".json"),
                                   kManifestCap, "Failed to download launcher manifest: "));
  auto manifest_env = dto::from_json<dto::SignedEnvelope>(as_text(manifest_doc));
  if (!manifest_env) return std::unexpected("Invalid launcher manifest JSON: " + manifest_env.error().display());
  // Only a head signed by a key that may revoke can take keys out of service.
  const auto revoked = crypto::effective_revoked_kids(head->may_revoke, head->value.revoked_kids);
  auto manifest = crypto::verify_signed_envelope<dto::ArtifactManifest>(*manifest_env, *keys, revoked);
  if (!manifest) return std::unexpected("Invalid launcher manifest signature: " + manifest.error().display());

  const dto::ArtifactManifest& m = manifest->value;
  const std::uint64_t manifest_build = m.build_number < 0 ? 0 : static_cast<std::uint64_t>(m.build_number);
  if (m.artifact != "launcher" || m.channel != "release" || m.os != "windows" || m.arch != "x86_64" ||
      manifest_build != build)
    return std::unexpected(std::string("Launcher manifest metadata mismatch"));

  const dto::BinaryEntry& bin = m.binary;
  KV_TRY(Bytes blob, fetch(url_for(blob_path(bin.blob_sha256)), kBlobCap, "Failed to download launcher binary: "));
  // Exact comparison: digests are published in lower case, and case folding
  // would accept texts the publisher never signed.
  const std::string blob_sha = sha256_hex(blob);
  if (blob_sha != bin.blob_sha256) return std::unexpected(std::string("Launcher blob SHA-256 mismatch"));

  Bytes raw;
  std::string raw_sha;
  if (bin.compression == "zstd") {
    // The blob is the one the manifest signed, so the sizes its frames
    // declare are trusted: one allocation, one decoding call.
    auto out = zstd_decompress_all(blob, DeclaredSize::Trusted);
    if (!out) return std::unexpected("Failed to decompress launcher binary: " + out.error());
    raw = std::move(*out);
    Bytes().swap(blob);
    raw_sha = sha256_hex(raw);
  } else if (bin.compression == "none") {
    raw = std::move(blob);
    raw_sha = blob_sha;  // the same bytes, already digested
  } else {
    return std::unexpected("Unsupported compression: " + bin.compression);
  }
  if (raw_sha != bin.raw_sha256) return std::unexpected(std::string("Launcher raw SHA-256 mismatch"));
  return VerifiedPayload{std::move(raw), build, std::move(raw_sha)};
}

}  // namespace korvane::installer
