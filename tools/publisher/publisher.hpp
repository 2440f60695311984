// SPDX-License-Identifier: Apache-2.0
// korvane-publish: lays out a static release tree that any HTTPS host can
// serve, signs its documents, and checks a tree or a server the way an
// installer would. All operations return a value or one readable message;
// none prints (progress goes to a caller's callback).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/release.hpp>

#include "compress.hpp"
#include "deltas.hpp"
#include "signer.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {

// What the installer checking a release trusts. Defaults: this build's own
// installer (its pinned keys, pinned root-launcher digest, context string).
struct Trust {
  std::vector<korvane_proto::crypto::RuntimePubKey> keys;  // empty: the pinned keys
  std::string root_launcher_sha256;                        // empty: the pinned digest
  std::array<std::uint8_t, 20> context = korvane_proto::deployment::kEnvelopeContext;
  std::int64_t now = 0;  // unix seconds that a head's expires_at is checked against; 0: the system clock
};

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

// The same on a PKCS#11 token: an Ed25519 key pair generated there for the
// token key `uri` (its private key sensitive and never extractable), and its
// public key into `pub_out` as keygen writes it. Refuses an existing
// `pub_out` before the token is opened; when `pub_out` cannot be written the
// new key pair is removed from the token again.
[[nodiscard]] std::expected<KeygenResult, std::string> keygen_token(std::string_view uri,
                                                                    const signer::TokenSettings& token,
                                                                    const std::filesystem::path& pub_out);

// What a loaded seed must match: the key `keys` trust for `kid` (none when
// `keys` has no such key id).
struct KeyCheck {
  std::span<const korvane_proto::crypto::RuntimePubKey> keys;
  std::string kid;
  std::string_view kid_option = "--kid";  // names the key id in messages
};

// The signing key in the seed at `path` (64 hex digits or 43 Base64
// characters, surrounding white space allowed): a regular file, a pipe or
// process substitution, or "-" for standard input. Every copy of the seed on
// the way lives in a wiping container. Refuses, with "{option} {path}: ...":
// a seed file its group or others can read (naming chmod 600), content that
// is no seed ("not an Ed25519 seed (...)"; the content is never quoted), and
// a seed whose public key is not the one `check` trusts for its key id
// (naming both key ids and both public keys). A read error is the file's own
// ("io error: {path}: ...").
[[nodiscard]] std::expected<korvane_proto::crypto::Ed25519SigningKey, std::string> load_signing_key(
    const std::filesystem::path& path, std::string_view option, const KeyCheck& check = {});

struct PublishOptions {
  std::filesystem::path tree;
  std::filesystem::path root_launcher;  // published as is
  std::filesystem::path launcher;       // the versioned launcher, raw
  std::int32_t build = 0;               // 1..2^31-1
  std::filesystem::path release_seed;   // signs the manifest (and the head, unless head_seed); "-": standard input
  std::string kid = "rel-202612";
  std::optional<std::filesystem::path> head_seed;  // e.g. the revocation key
  std::string head_kid;                            // required with head_seed or head_key
  // In place of release_seed and head_seed: a seed file or a token key
  // ("pkcs11:..." reached through `token`). A token key must be the trusted
  // key of its kid; that is checked before anything is staged.
  std::string release_key;
  std::optional<std::string> head_key;
  signer::TokenSettings token;
  std::vector<std::string> revoke;    // key ids the new head revokes, besides those the current head revokes
  std::vector<std::string> unrevoke;  // revocations of the current head that the new head lifts
  std::string compression = "zstd";                // "zstd" or "none"
  std::int32_t deltas = kDefaultDeltas;            // deltas from the newest earlier builds (0: none)
  int level = kDefaultZstdLevel;                   // zstd's, 1..kMaxZstdLevel
  std::string release_version;                     // empty: "1.0.0.{build}"
  Trust trust;                                     // its context string also signs
  bool allow_downgrade = false;  // a build below the one the current head names
  bool replace = false;          // a build already published (its manifest exists, or the head names it)
  bool dry_run = false;          // stage and check, write nothing
  std::int64_t now = 0;          // unix seconds; 0: the system clock
  std::int64_t expires_in = 30 * 24 * 3600;  // the head's lifetime, seconds
  Progress progress;             // compression progress, when set
  // The wait for another publish into the same tree, and what to do when it starts.
  std::chrono::milliseconds lock_timeout = std::chrono::seconds(120);
  std::function<void()> on_lock_wait;
};

// What an installer trusting `Trust` accepted from a tree or server.
struct VerifyResult {
  std::int32_t build = 0;
  std::string head_kid;
  std::string manifest_kid;
  std::vector<std::string> declared_revoked;   // the head's revoked_kids
  std::vector<std::string> effective_revoked;  // those that take effect (the head's key may revoke)
  std::string manifest_sha256;  // of the manifest document as served
  std::string blob_sha256;
  std::uint64_t blob_size = 0;
  std::string raw_sha256;
  std::uint64_t raw_size = 0;
  std::string compression;
  std::vector<DeltaCheck> deltas;  // the manifest's "zstd-patch" deltas, as checked
};

struct PublishResult {
  VerifyResult release;                     // the staged release, as checked
  std::optional<std::int32_t> previous_build;  // what the head named before
  bool dry_run = false;
};

// Stages the release in memory (blob, root launcher, manifest, channel head)
// and, holding the tree's lock (TreeLock) from reading the current head to
// writing the new one (not for a dry run),
// checks the staged tree exactly as an installer trusting `trust` would fetch
// it (verify_tree's checks), and only then writes blob, root launcher,
// manifest and finally the head, each atomically, so a server reading the tree
// meanwhile only ever offers a head whose files are complete. The new head
// keeps what the current one carries: its revoked_kids (plus `revoke`, minus
// `unrevoke`), its client target, the launcher target's min_required_build
// and any member this tool does not manage. Refuses, before anything is
// written: a build below the one the current head names (unless
// allow_downgrade), a build already published (unless replace), a `revoke` of
// a key id that no pinned or trusted key has, an `unrevoke` of one the current
// head does not revoke, revocations in a head whose signing key may not revoke
// (they would not take effect), and a staged tree that fails the check (with
// the installer's message). With dry_run
// nothing is written at all. Existing files of other builds stay. Failure: one
// message; the served tree is as it was, unless a write itself failed (then
// the files already replaced stay replaced, each complete, the head last).
[[nodiscard]] std::expected<PublishResult, std::string> publish(const PublishOptions& options);

// Checks the tree under `tree` as an installer trusting `trust` would fetch
// it: the root launcher against the digest, the head against the keys, the
// build (from `build` or the head), the manifest with the head's effective
// revocations, its metadata, the blob digest, decompression and the raw
// digest; and in addition the sizes the manifest states and the head's
// manifest_sha256, and that the head has not expired (its expires_at
// against trust.now: "Channel head expired at {UTC} (expires_at {n}); ...").
// Failure: the failing step's message, the installer's
// wording with "read" for "download" ("Failed to read release channel: ...").
[[nodiscard]] std::expected<VerifyResult, std::string> verify_tree(const std::filesystem::path& tree,
                                                                   std::optional<std::int32_t> build,
                                                                   const Trust& trust = {});

// The same checks on what the server at `base_url` ("https://host[:port]")
// serves, fetched as the installer fetches; failures read exactly as the
// installer's messages.
[[nodiscard]] std::expected<VerifyResult, std::string> verify_url(const std::string& base_url,
                                                                  std::optional<std::int32_t> build,
                                                                  const Trust& trust = {});

// verify_tree of every build whose manifest the tree holds, newest first:
// each build with its result or its failing step's message.
struct BuildVerdict {
  std::int32_t build = 0;
  std::expected<VerifyResult, std::string> result;
};
[[nodiscard]] std::expected<std::vector<BuildVerdict>, std::string> verify_tree_all(const std::filesystem::path& tree,
                                                                                   const Trust& trust = {});

// What a tree (or a server) holds, read as it is, without the digest checks
// of verify.
struct HeadStatus {
  std::string kid;
  std::string signature;  // "ok", or why it does not verify under the trust
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  bool expired = false;  // expires_at has passed
  std::optional<std::int32_t> launcher_build;
  std::int32_t min_required_build = 0;
  std::optional<korvane_proto::dto::ChannelTarget> client;
  std::vector<std::string> declared_revoked;
  std::vector<std::string> effective_revoked;
};
struct BuildStatus {
  std::int32_t build = 0;
  bool head = false;            // the head names it
  std::string manifest;         // resource path
  std::uint64_t manifest_size = 0;
  std::string kid;
  std::string signature;        // "ok", or why it does not verify (with the head's effective revocations)
  std::string error;            // the manifest cannot be read at all (then the members below are empty)
  std::string version;
  std::int64_t published_at = 0;
  std::string compression;
  std::uint64_t raw_size = 0;
  std::string blob;             // resource path
  std::uint64_t blob_size = 0;  // as the manifest states
  std::optional<std::uint64_t> blob_found;  // the blob's size as stored; nullopt: missing
  std::string blob_error;       // the manifest names no blob file (then blob_found is nullopt, not missing)
  struct Delta {
    std::string blob;  // resource path
    std::string from_raw_sha256;
    std::uint64_t blob_size = 0;              // as the manifest states
    std::optional<std::uint64_t> blob_found;  // as stored; nullopt: missing
  };
  std::vector<Delta> deltas;  // the manifest's deltas (every compression)
};
struct TreeStatus {
  std::optional<HeadStatus> head;
  std::string head_error;                 // no head, or one that cannot be read
  std::vector<BuildStatus> builds;        // newest first
  std::vector<std::string> missing;       // resources named but absent
  std::vector<std::string> unreferenced;  // blobs no manifest names, leftover temporary files
};
[[nodiscard]] std::expected<TreeStatus, std::string> status_tree(const std::filesystem::path& tree,
                                                                 const Trust& trust = {});
// A server lists nothing: the head and the build it names.
[[nodiscard]] std::expected<TreeStatus, std::string> status_url(const std::string& base_url, const Trust& trust = {});
[[nodiscard]] std::string status_text(const TreeStatus& s);
[[nodiscard]] std::string status_json(const TreeStatus& s);

// Removes, holding the tree's lock, the manifests of the builds older than the
// `keep` newest (never the head's build) and then the blobs only they named;
// a blob that a kept manifest names stays. Refuses, before removing
// anything, when a manifest cannot be read (which blobs it needs is then
// unknown) or does not verify under `trust` (its texts are anyone's), naming
// it; a blob digest is a file name only as a digest text, and only files that
// resolve inside the tree's blob and manifest folders are removed. With
// dry_run nothing is removed.
struct PruneOptions {
  std::filesystem::path tree;
  std::int32_t keep = 0;  // at least 1
  Trust trust;
  bool dry_run = false;
  std::chrono::milliseconds lock_timeout = std::chrono::seconds(120);
  std::function<void()> on_lock_wait;
};
struct PruneResult {
  std::vector<std::int32_t> removed_builds;
  std::vector<std::int32_t> kept_builds;
  std::vector<std::string> removed_files;  // resource paths
  std::uint64_t removed_bytes = 0;
  bool dry_run = false;
};
[[nodiscard]] std::expected<PruneResult, std::string> prune(const PruneOptions& options);
[[nodiscard]] std::string summary(const PruneResult& r);
[[nodiscard]] std::string summary_json(const PruneResult& r);

// "ok: ..." one-line summary of a verified release.
[[nodiscard]] std::string summary(const VerifyResult& r);
// The same as one line of JSON: {"ok":true,"command":"verify","build":...}.
[[nodiscard]] std::string summary_json(const VerifyResult& r);
// "published build ..." / "dry run: ..." and its JSON line.
[[nodiscard]] std::string summary(const PublishResult& r, const std::filesystem::path& tree);
[[nodiscard]] std::string summary_json(const PublishResult& r, const std::filesystem::path& tree);

}  // namespace korvane::publisher
