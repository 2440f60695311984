// korvane-publish: lays out a static release tree that any HTTPS host can
// serve, signs its documents, and checks a tree the way this build's installer
// would. All operations return a value or one readable message; none prints.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::publisher {

// Resource paths below the tree (and below the download base URL).
inline constexpr std::string_view kRootLauncherPath = "/download/KorvaneLauncher.exe";
inline constexpr std::string_view kChannelPath = "/channels/release.json";
[[nodiscard]] std::string manifest_path(std::int32_t build);    // "/manifests/launcher/release/{build}.json"
[[nodiscard]] std::string blob_path(std::string_view sha256);    // "/v1/blobs/sha256/{sha[0..2]}/{sha}"

// The installer's download caps; the publisher refuses to publish past them.
inline constexpr std::uint64_t kRootLauncherCap = 16777216;
inline constexpr std::uint64_t kDocumentCap = 262144;
inline constexpr std::uint64_t kBlobCap = 67108864;

struct KeygenResult {
  std::string public_key_hex;  // 64 lower-case hex digits
};

// A fresh Ed25519 key pair from the system's random source: the 32-byte seed
// as 64 hex digits and a line feed into `seed_out`, created owner-only (0600),
// and the public key likewise into `pub_out` (0644). Refuses when either file
// exists, before writing anything; on a failed second write the first file is
// removed again. The seed never leaves a wiping container.
[[nodiscard]] std::expected<KeygenResult, std::string> keygen(const std::filesystem::path& seed_out,
                                                              const std::filesystem::path& pub_out);

struct PublishOptions {
  std::filesystem::path tree;
  std::filesystem::path root_launcher;  // published as is
  std::filesystem::path launcher;       // the versioned launcher, raw
  std::int32_t build = 0;               // 1..2^31-1
  std::filesystem::path release_seed;   // signs the manifest (and the head, unless head_seed)
  std::string kid = "rel-202612";
  std::optional<std::filesystem::path> head_seed;  // e.g. the revocation key
  std::string head_kid;                            // required with head_seed
  std::vector<std::string> revoke;                 // the head's revoked_kids
  std::string compression = "zstd";                // "zstd" or "none"
  std::string version;                             // empty: "1.0.0.{build}"
  std::array<std::uint8_t, 20> context{};          // prefixed to every signed payload
  std::int64_t now = 0;                            // unix seconds; 0: the system clock
};

struct PublishResult {
  std::string blob_sha256;
  std::string raw_sha256;
  std::string manifest_sha256;  // of the manifest document's bytes
};

// Writes blob, root launcher, manifest and finally the channel head, each
// atomically, so a server that serves the tree while it is being written only
// ever offers a head whose manifest and blob are already complete. Existing
// files of other builds stay. Failure: one message; files already replaced
// stay replaced (each is complete), the head is written last.
[[nodiscard]] std::expected<PublishResult, std::string> publish(const PublishOptions& options);

struct VerifyResult {
  std::int32_t build = 0;
  std::string head_kid;
  std::string manifest_kid;
  std::vector<std::string> effective_revoked;
  std::string raw_sha256;
  std::uint64_t raw_size = 0;
  std::string compression;
};

// Checks a tree as this build's installer would fetch it: the root launcher
// against the pinned digest, the head against the pinned keys, the build (from
// `build` or the head), the manifest with the head's effective revocations,
// its metadata, the blob digest, decompression and the raw digest; and in
// addition the sizes the manifest states and the head's manifest_sha256.
// Failure: the failing step's message (the installer's wording where it has one).
[[nodiscard]] std::expected<VerifyResult, std::string> verify_tree(const std::filesystem::path& tree,
                                                                   std::optional<std::int32_t> build);

// "ok: ..." one-line summary of a verified tree.
[[nodiscard]] std::string summary(const VerifyResult& r);

}  // namespace korvane::publisher
