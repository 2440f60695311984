// SPDX-License-Identifier: Apache-2.0
// Deltas from earlier builds of a tree to the one being published: a zstd
// frame with the base build's raw launcher as its prefix, stored as a blob
// like the full one and named by the manifest's "deltas". Made from the bytes
// the tree serves, and checked the way the installer applies them.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/dto/release.hpp>
#include <nlohmann/json.hpp>

#include "release_channel.hpp"

namespace korvane::publisher {

inline constexpr std::int32_t kDefaultDeltas = 2;

// One earlier build's launcher as the tree serves it.
struct PublishedBase {
  std::int32_t build = 0;
  std::vector<std::uint8_t> raw;
  std::string raw_sha256;
};

// The manifest of `build` as `source` serves it, read (not its signature).
// Failure: why, in one line.
[[nodiscard]] std::expected<korvane_proto::dto::ArtifactManifest, std::string> read_published_manifest(
    korvane::installer::ReleaseSource& source, std::int32_t build);

// The raw launcher of `build` from `source`: its manifest read (not its
// signature: the digests decide), its blob checked against blob_sha256,
// decoded and checked against raw_sha256. Failure: why, in one line.
[[nodiscard]] std::expected<PublishedBase, std::string> read_published_raw(korvane::installer::ReleaseSource& source,
                                                                           std::int32_t build);

// The bases of a publish of `build`: the `count` newest builds of `builds`
// below it, each readable one (read_published_raw) with a launcher that
// differs from `raw_sha256` and from the bases before it.
[[nodiscard]] std::vector<PublishedBase> delta_bases(korvane::installer::ReleaseSource& source,
                                                     std::span<const std::int32_t> builds, std::int32_t build,
                                                     std::int32_t count, std::string_view raw_sha256);

struct MadeDelta {
  korvane_proto::dto::DeltaEntry entry;
  std::vector<std::uint8_t> blob;
  std::int32_t from_build = 0;
};

// The delta from `base` to `raw` at zstd `level`: one frame, window within
// the base (as the installer decodes it), content size in its header.
// Failure: the compressor's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> make_delta(std::span<const std::uint8_t> base,
                                                                               std::span<const std::uint8_t> raw,
                                                                               int level);

// The deltas worth publishing: from each base, kept only when at least 10%
// smaller than the full blob (`full_blob_size`) and within the blob cap.
[[nodiscard]] std::expected<std::vector<MadeDelta>, std::string> make_deltas(std::span<const PublishedBase> bases,
                                                                             std::span<const std::uint8_t> raw,
                                                                             std::uint64_t full_blob_size, int level);

// The deltas of a publish of `build` from the tree `source` holds (its
// `builds`): from the bases of delta_bases(`count`), to the launcher file
// `launcher` as read now, at zstd `level`, kept by make_deltas. The caller
// checks each against its base before anything is served (a launcher file
// that changed since its digest `raw_sha256` was taken fails that check).
// Failure: the file's or the compressor's message.
struct DeltaPlan {
  std::vector<PublishedBase> bases;
  std::vector<MadeDelta> deltas;
};
[[nodiscard]] std::expected<DeltaPlan, std::string> plan_deltas(korvane::installer::ReleaseSource& source,
                                                                std::span<const std::int32_t> builds,
                                                                std::int32_t build, std::int32_t count,
                                                                const std::filesystem::path& launcher,
                                                                std::string_view raw_sha256,
                                                                std::uint64_t full_blob_size, int level);

// What a manifest's delta was found to be.
struct DeltaCheck {
  std::string blob;                       // resource path
  std::string from_raw_sha256;
  std::uint64_t blob_size = 0;            // as the manifest states
  std::optional<std::int32_t> from_build; // the base's build, when the source holds it
  bool applied = false;                   // applied to that base and gave the manifest's launcher
};

// The base with a raw digest, if the caller has it.
using BaseLookup = std::function<const PublishedBase*(std::string_view raw_sha256)>;

// Every "zstd-patch" delta of `manifest`: its blob fetched from `source`
// (capped at its stated size) and, when `base_of` has its base, applied to
// it with every digest check (apply_verified_delta). Failure, the first one
// deciding: "delta {blob} from build {n}: {why}" (without " from build {n}"
// when the base is unknown).
[[nodiscard]] std::expected<std::vector<DeltaCheck>, std::string> check_deltas(
    korvane::installer::ReleaseSource& source, const korvane_proto::dto::ArtifactManifest& manifest,
    const BaseLookup& base_of);

// A lookup over the builds of `source`: each base read once, when asked for,
// and only a build whose manifest states the digest asked for decoded.
class TreeBases {
 public:
  TreeBases(korvane::installer::ReleaseSource& source, const std::vector<std::int32_t>& builds) : source_(source) {
    for (const std::int32_t n : builds) unread_.push_back({n, std::nullopt});
  }
  [[nodiscard]] const PublishedBase* find(std::string_view raw_sha256);

 private:
  struct Unread {
    std::int32_t build = 0;
    std::optional<std::string> stated_raw_sha256;  // its manifest's, once read
  };
  korvane::installer::ReleaseSource& source_;
  std::vector<Unread> unread_;      // not yet decoded, in the order given
  std::deque<PublishedBase> read_;  // stable addresses: find() hands them out
};

// ", deltas: from build 41 (6143 bytes, applied), from {sha} (6143 bytes)"
// for summaries; "" without deltas.
[[nodiscard]] std::string deltas_text(std::span<const DeltaCheck> deltas);
// The same as a JSON array text member value, for summary_json.
[[nodiscard]] nlohmann::ordered_json deltas_json(std::span<const DeltaCheck> deltas);

// The blobs a manifest names: the full one, then those of its deltas whose
// blob_sha256 is a 64-digit lower-case digest (resource paths).
[[nodiscard]] std::vector<std::string> manifest_blobs(const korvane_proto::dto::ArtifactManifest& manifest);

}  // namespace korvane::publisher
