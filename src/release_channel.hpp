// SPDX-License-Identifier: Apache-2.0
// The release channel as the installer reads it: resource paths, download
// caps, and the one verification routine over a source of documents (the
// download server for the installer, a release tree or a server for the
// publisher). Pure apart from what the source does; thread-safe as far as the
// source is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/dto/release.hpp>

#include "zstd_stream.hpp"

namespace korvane::installer {

// Resource paths, appended to the download base URL (or below a tree's root).
inline constexpr std::string_view kRootLauncherPath = "/download/KorvaneLauncher.exe";
inline constexpr std::string_view kChannelPath = "/channels/release.json";
// "/manifests/launcher/release/{build}.json", build in decimal.
[[nodiscard]] std::string manifest_path(std::uint64_t build);
// "/v1/blobs/sha256/{sha[0..2]}/{sha}" when the digest text starts with two
// whole characters, else "/v1/blobs/{sha}".
[[nodiscard]] std::string blob_path(std::string_view sha256);

// Download caps, in bytes.
inline constexpr std::uint64_t kRootLauncherCap = 16777216;  // 16 MiB
inline constexpr std::uint64_t kChannelCap = 262144;         // 256 KiB
inline constexpr std::uint64_t kManifestCap = 262144;        // 256 KiB
inline constexpr std::uint64_t kBlobCap = 67108864;          // 64 MiB

// Where the documents come from.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // The verb of this source's failure messages: "download" for a server, so
  // that the installer's read "Failed to download release channel: {error}".
  [[nodiscard]] virtual std::string_view verb() const = 0;
  // The whole resource at `path` (one of the paths above), refused past
  // `max_bytes`. Failure: the display text of the underlying error.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> get(std::string_view path,
                                                                                 std::uint64_t max_bytes) = 0;
  // The same resource with the SHA-256 of its bytes. By default digested
  // after get(); a source that can hash the bytes as they arrive does so.
  [[nodiscard]] virtual std::expected<DigestedBytes, std::string>
  get_digested(std::string_view path, std::uint64_t max_bytes);
};

// The installer's source: https_get_bytes on `base_url` + path.
class HttpsReleaseSource final : public ReleaseSource {
 public:
  explicit HttpsReleaseSource(std::string base_url) : base_url_(std::move(base_url)) {}
  [[nodiscard]] std::string_view verb() const override { return "download"; }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> get(std::string_view path,
                                                                         std::uint64_t max_bytes) override;
  [[nodiscard]] std::expected<DigestedBytes, std::string>
  get_digested(std::string_view path, std::uint64_t max_bytes) override;

 private:
  std::string base_url_;
};

// The pinned manifest keys. Failure: "Failed to load pinned manifest keys: {error}".
[[nodiscard]] std::expected<std::vector<korvane_proto::crypto::RuntimePubKey>, std::string> load_pinned_keys();

// The root launcher, accepted only if its SHA-256 text is `pinned_sha256`.
// Failure: "Failed to {verb} KorvaneLauncher.exe: {error}", or
// "KorvaneLauncher.exe SHA-256 mismatch (expected {pinned}, got {actual})".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> fetch_root_launcher(ReleaseSource& source,
                                                                                       std::string_view pinned_sha256);

struct VerifiedRelease {
  std::uint64_t build = 0;
  korvane_proto::crypto::VerifiedEnvelope<korvane_proto::dto::ChannelHead> head;
  korvane_proto::crypto::VerifiedEnvelope<korvane_proto::dto::ArtifactManifest> manifest;
  std::vector<std::string> revoked;           // the head's effective revocations
  std::vector<std::uint8_t> manifest_document;  // the manifest envelope as served
  std::uint64_t blob_size = 0;
  std::vector<std::uint8_t> raw;  // the versioned launcher, decompressed and digest-checked
  std::string raw_sha256;         // its SHA-256 text, as checked against the manifest
};

// The signed release channel, step by step: the head (verified with `keys`
// and no revocations; channel "release"), the build (`requested_build`, else
// the head's launcher target), that build's manifest (verified with the
// head's effective revocations; metadata launcher/release/windows/x86_64 and
// the build), the blob, its digest, decoding by `compression` and the raw
// digest. `context` is the envelopes' context string. `shortcut` (if any)
// is asked once, after the manifest's checks and before the full blob is
// fetched: the raw launcher already checked against the manifest's
// raw_sha256 (then no blob is fetched), or nullopt to fetch the full blob.
// Failure: the failing step's message, the first failing step deciding
// ("Invalid channel signature: {error}", "Launcher blob SHA-256 mismatch",
// ...); nothing is written anywhere.
using RawShortcut = std::function<std::optional<std::vector<std::uint8_t>>(
    ReleaseSource&, const korvane_proto::dto::ArtifactManifest&)>;
[[nodiscard]] std::expected<VerifiedRelease, std::string> fetch_verified_release(
    ReleaseSource& source, std::span<const korvane_proto::crypto::RuntimePubKey> keys,
    std::optional<std::uint64_t> requested_build, std::span<const std::uint8_t> context,
    const RawShortcut& shortcut = {});

}  // namespace korvane::installer
