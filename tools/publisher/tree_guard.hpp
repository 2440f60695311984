// SPDX-License-Identifier: Apache-2.0
// What a tool that removes or sizes files of a release tree may touch: a
// manifest's texts are an attacker's choice until its signature verifies,
// and even then a digest text becomes a file name only in its one form, and a
// file is touched only where it resolves inside the tree's own folders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/dto/release.hpp>

namespace korvane::publisher {

// `digits` lower-case hexadecimal digits, nothing else.
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t digits);

// A SHA-256 digest text: 64 lower-case hexadecimal digits.
[[nodiscard]] inline bool is_digest_text(std::string_view text) { return is_lower_hex(text, 64); }

// The tree's file of `resource` ("/v1/blobs/sha256/..", "/manifests/..")
// when it resolves, links followed, inside the tree's folder `folder` (a
// resource prefix such as "/v1/blobs/sha256"); nullopt when it does not (a
// "..", an absolute part, a link that leads out).
[[nodiscard]] std::optional<std::filesystem::path> tree_file_inside(const std::filesystem::path& tree,
                                                                    std::string_view resource,
                                                                    std::string_view folder);

// The manifest document `resource` of `tree` as prune may act on it: read
// without waiting on anything but a regular file, its signature verified
// with `keys` under `context` (revocations aside: the manifests of a retired
// key are what prune removes), and its blob digest a digest text. Failure:
// why not, naming the file.
[[nodiscard]] std::expected<korvane_proto::dto::ArtifactManifest, std::string> read_prunable_manifest(
    const std::filesystem::path& tree, std::string_view resource,
    std::span<const korvane_proto::crypto::RuntimePubKey> keys, std::span<const std::uint8_t> context);

inline constexpr std::string_view kBlobFolder = "/v1/blobs/sha256";
inline constexpr std::string_view kManifestFolder = "/manifests/launcher/release";

}  // namespace korvane::publisher
