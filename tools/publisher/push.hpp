// korvane-publish push: copies a verified release tree to S3-compatible object
// storage in the order that keeps the served channel head complete at every
// moment: blobs, the root launcher, manifests, and the channel head last. Each
// object is checked after its upload before the head goes up; objects already
// there with the same content and headers are skipped; nothing is deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/crypto/secret.hpp>

#include "publisher.hpp"

namespace korvane::publisher {

// s3://BUCKET[/PREFIX]: the prefix without leading or trailing slashes.
struct S3Location {
  std::string bucket;
  std::string prefix;  // empty: the bucket's root
  // "s3://bucket/prefix" as given back to the operator.
  [[nodiscard]] std::string text() const { return "s3://" + bucket + (prefix.empty() ? "" : "/" + prefix); }
  // The object key of a tree path ("v1/blobs/...").
  [[nodiscard]] std::string key(std::string_view tree_path) const {
    return prefix.empty() ? std::string(tree_path) : prefix + "/" + std::string(tree_path);
  }
};
// Failure: one message naming what is wrong with the text.
[[nodiscard]] std::expected<S3Location, std::string> parse_s3_location(std::string_view text);

enum class ObjectKind { Blob, RootLauncher, Manifest, Head };

// One file of the tree as it is sent.
struct PlannedObject {
  std::string path;  // inside the tree, "/"-separated, no leading slash
  ObjectKind kind = ObjectKind::Blob;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string cache_control;
  std::string content_type;
};

// Cache lifetimes: content-addressed and per-build files never change. The
// two fixed URLs: fresh for a second, and served stale by the edge while the
// origin is down (an outage then fails no install; docs/cdn.md).
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kDefaultShortCacheControl = "public, max-age=1, stale-if-error=600";

// The tree's release files in upload order (blobs by name, the root
// launcher, manifests by build number, the channel head), each hashed, with
// the headers of its kind; the two files at fixed URLs (head, root launcher)
// get `short_cache_control`. Other files (temporary files of a publish, the
// operator's own) are not part of a release and are left out. Refuses a blob
// whose content is not the digest its name says, and a tree without a head
// or root launcher.
[[nodiscard]] std::expected<std::vector<PlannedObject>, std::string> plan_push(
    const std::filesystem::path& tree, std::string_view short_cache_control);

// An access key as the ecosystem's tools take it. The secret parts live in
// wiping containers and are never part of a message.
struct S3Credentials {
  korvane_proto::crypto::SecretString access_key_id;
  korvane_proto::crypto::SecretString secret_access_key;
  korvane_proto::crypto::SecretString session_token;  // empty: none
  std::string source;                                 // "environment" or "profile P in FILE"
};

// The environment as credentials see it (nullopt: unset).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// An explicit `profile` reads that profile of the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials). Otherwise
// AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN) from the
// environment, else the profile AWS_PROFILE (else "default") of that file.
// Failure: one line naming the place looked at, never a secret.
[[nodiscard]] std::expected<S3Credentials, std::string> resolve_credentials(const std::optional<std::string>& profile,
                                                                           const EnvLookup& env);

// What a stored object carries, from a HEAD request.
struct StoredObject {
  std::uint64_t size = 0;
  std::string sha256;  // the digest recorded at upload (x-amz-meta-sha256); empty: none
  std::string cache_control;
  std::string content_type;
};

// The object store behind the push, one object at a time. Messages name the
// object and the store's own error code.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // nullopt: no such object.
  [[nodiscard]] virtual std::expected<std::optional<StoredObject>, std::string> head(const std::string& key) = 0;
  // Stores `body` under `key` with the headers of `object`, recording its digest.
  [[nodiscard]] virtual std::expected<void, std::string> put(const std::string& key, const PlannedObject& object,
                                                             std::span<const std::uint8_t> body) = 0;
  // The whole object when it is at most `max_bytes` (nullopt: no such object).
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get(
      const std::string& key, std::uint64_t max_bytes) = 0;
  // Reads the object back: its size and SHA-256 as the store serves it.
  [[nodiscard]] virtual std::expected<std::pair<std::uint64_t, std::string>, std::string> read_back(
      const std::string& key) = 0;
};

struct S3StoreConfig {
  S3Location location;
  std::string endpoint;   // "https://host[:port]"; empty: AWS's own for the region
  std::string region;     // signing region
  std::string ca_bundle;  // empty: the system's trusted certificates
  S3Credentials credentials;
};

// The S3 client (libcurl, requests signed with Signature Version 4; path-style
// addressing for a custom endpoint), with the key pair that `credentials`
// gives (config.credentials is replaced). Only the POSIX build has one; the
// Windows build says so, before asking for credentials.
[[nodiscard]] std::expected<std::unique_ptr<ObjectStore>, std::string> open_s3_store(
    S3StoreConfig config, const std::function<std::expected<S3Credentials, std::string>()>& credentials);

enum class PushAction { WouldSend, Uploaded, Skipped };

struct PushedObject {
  PlannedObject object;
  std::string key;
  PushAction action = PushAction::WouldSend;
};

struct PushOptions {
  std::filesystem::path tree;
  S3Location to;
  std::string short_cache_control = std::string(kDefaultShortCacheControl);
  bool dry_run = false;  // plan and check only; the store is not contacted
  // Push a head naming a build below the one the stored head names (or over
  // a stored head that cannot be read).
  bool allow_downgrade = false;
  // Called before each object is sent or skipped: its position (1-based) and count.
  std::function<void(const PushedObject&, std::size_t index, std::size_t count)> progress;
};

struct PushResult {
  VerifyResult release;  // the tree's release, as checked before anything was sent
  std::optional<std::int32_t> previous_build;  // what the stored head named (not on a dry run)
  std::vector<PushedObject> objects;
  bool dry_run = false;
};

// Checks the tree as `verify --tree` does, plans it, and (unless dry_run)
// refuses a head that would move the store's channel back (unless
// allow_downgrade), then sends it to `store` in order: an object whose stored size, digest and
// headers already match is skipped; every other one is uploaded and then
// read back (size and SHA-256) before the next. The bytes sent are the
// planned bytes or the push stops ("changed while it was pushed"). Failure:
// one message; the head is sent only after everything before it succeeded, so
// the served head never names a missing object.
[[nodiscard]] std::expected<PushResult, std::string> push(const PushOptions& options, ObjectStore* store);

// The `push` command: arguments after "push", output on stdout/stderr as the
// other commands; returns the exit status (0 done, 1 refused, 2 usage).
[[nodiscard]] int push_main(const std::vector<std::string>& args);

// Whether standard error is a terminal (progress is shown there only).
[[nodiscard]] bool stderr_is_terminal();

}  // namespace korvane::publisher
