// SPDX-License-Identifier: Apache-2.0
// korvane-publish push: copies a verified release tree to S3-compatible object
// storage in the order that keeps the served channel head complete at every
// moment: blobs, the root launcher, manifests, and the channel head last. Each
// object is checked after its upload before the head goes up; objects already
// there with the same content and headers are skipped; nothing is deleted.
// The store is shared with other operators: what it holds is compared by
// content, immutable objects are never changed unasked, and the head never
// moves back or drops a revocation the stored head holds.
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
  std::string md5;     // 32 lower-case hex digits, a single-part upload's ETag; empty: not known here
  std::string cache_control;
  std::string content_type;
  std::int32_t build = 0;  // a manifest's build number
};

// Cache lifetimes: content-addressed and per-build files never change. The
// two fixed URLs: fresh for a second, and served stale by the edge while the
// origin is down (an outage then fails no install; docs/cdn.md).
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";
// The channel head's and the root launcher's, unless --short-cache-control.
inline constexpr std::string_view kDefaultShortCacheControl = "public, max-age=1, stale-if-error=600";

// The MD5 of a file as 32 lower-case hex digits (empty: this build has no MD5;
// the store's copy is then read back to compare it). Failure: the file's message.
[[nodiscard]] std::expected<std::string, std::string> file_md5_hex(const std::filesystem::path& file);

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
  std::string etag;  // without its quotes; empty: none given
};

// A small object read whole, with the ETag it was served with.
struct StoredDocument {
  std::vector<std::uint8_t> bytes;
  std::string etag;  // without its quotes; empty: none given
};

// A write that only takes place while the stored object is as it was read:
// If-Match its ETag, or If-None-Match "*" while there is none.
struct PutCondition {
  bool active = false;
  std::string if_match;  // empty (with active): the object must not exist
};

// The object store behind the push, one object at a time. Messages name the
// object and the store's own error code.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // nullopt: no such object.
  [[nodiscard]] virtual std::expected<std::optional<StoredObject>, std::string> head(const std::string& key) = 0;
  // Stores `body` under `key` with the headers of `object`, recording its
  // digest. With an active `condition`, false: the stored object is no longer
  // as it was read (HTTP 412), nothing was written. A store that ignores the
  // condition writes anyway.
  [[nodiscard]] virtual std::expected<bool, std::string> put(const std::string& key, const PlannedObject& object,
                                                             std::span<const std::uint8_t> body,
                                                             const PutCondition& condition = {}) = 0;
  // The whole object when it is at most `max_bytes` (nullopt: no such object).
  [[nodiscard]] virtual std::expected<std::optional<StoredDocument>, std::string> get(const std::string& key,
                                                                                     std::uint64_t max_bytes) = 0;
  // Reads the object back: its size and SHA-256 as the store serves it.
  [[nodiscard]] virtual std::expected<std::pair<std::uint64_t, std::string>, std::string> read_back(
      const std::string& key) = 0;
};

struct S3StoreConfig {
  S3Location location;
  std::string endpoint;   // "https://host[:port]"; empty: AWS's own for the region
  std::string region;     // signing region
  std::string ca_bundle;  // empty: the system's trusted certificates
  bool allow_http = false;  // an http:// endpoint; a session token is refused over it all the same
  S3Credentials credentials;
};

// The S3 client (libcurl, requests signed with Signature Version 4; path-style
// addressing for a custom endpoint), with the key pair that `credentials`
// gives (config.credentials is replaced). Only the POSIX build has one; the
// Windows build says so, before asking for credentials. Refuses an http://
// endpoint unless allow_http, and a session token over one always, before
// any connection.
[[nodiscard]] std::expected<std::unique_ptr<ObjectStore>, std::string> open_s3_store(
    S3StoreConfig config, const std::function<std::expected<S3Credentials, std::string>()>& credentials);

// Repaired: the stored copy of a blob had other bytes than its name says.
// Replaced: a stored manifest differed and --replace-stored named its build.
enum class PushAction { WouldSend, Uploaded, Skipped, Repaired, Replaced };

struct PushedObject {
  PlannedObject object;
  std::string key;
  PushAction action = PushAction::WouldSend;
  PushAction planned = PushAction::Uploaded;  // what a dry run found it would do
};

struct PushOptions {
  std::filesystem::path tree;
  S3Location to;
  std::string short_cache_control = std::string(kDefaultShortCacheControl);
  bool dry_run = false;  // plan, check and compare with the store (reads only); nothing is sent
  // Push a head naming a build below the one the stored head names (or over
  // a stored head that cannot be read).
  bool allow_downgrade = false;
  // Push a head that drops a revocation the stored head holds.
  bool allow_unrevoke = false;
  // The build whose stored manifest may be replaced by the tree's other one.
  std::optional<std::int32_t> replace_stored;
  Trust trust;  // what the checking installer trusts

  // Called before each object is sent or skipped: its position (1-based) and count.
  std::function<void(const PushedObject&, std::size_t index, std::size_t count)> progress;
};

struct PushResult {
  VerifyResult release;  // the tree's release, as checked before anything was sent
  std::optional<std::int32_t> previous_build;  // what the stored head named (not on a dry run)
  std::vector<PushedObject> objects;
  bool dry_run = false;
};

// Checks every build of the tree as `verify --tree` does under `trust` and
// plans what they name (blobs, root launcher, manifests, head; other files
// are left out), then compares it with `store` (a dry run stops there):
// refuses a head that would move the channel back (unless allow_downgrade)
// or drop a stored revocation (unless allow_unrevoke), and a stored manifest
// whose content differs (unless replace_stored names its build), before
// anything is sent. Stored objects are compared by content (the ETag of a
// single-part upload is its MD5; otherwise the object is read back): equal
// content and headers are skipped, a damaged blob is sent again. Then sends
// in order, each object read back (size and SHA-256) before the next; the
// bytes sent are the planned bytes or the push stops ("changed while it was
// pushed"). Just before the head the stored head is read again and checked
// again, and the head is written only if it is still that one (If-Match).
// Failure: one message; the head is sent only after everything before it
// succeeded, so the served head never names a missing object. A stop request
// (request_push_stop) ends it before the next object, never during the head.
[[nodiscard]] std::expected<PushResult, std::string> push(const PushOptions& options, ObjectStore* store);

// Asks a running push to stop (async-signal-safe: Ctrl-C's handler calls it).
void request_push_stop() noexcept;
[[nodiscard]] bool push_stop_requested() noexcept;

// The trust options (--trust, --trust-revoker, --root-launcher-sha256,
// --context-hex with their values, in order) read as the other commands read
// them. Failure: the usage message.
using TrustParser = std::function<std::expected<Trust, std::string>(const std::vector<std::string>& args)>;

// The `push` command: arguments after "push", output on stdout/stderr as the
// other commands; returns the exit status (0 done, 1 refused, 2 usage, 130
// interrupted).
[[nodiscard]] int push_main(const std::vector<std::string>& args, const TrustParser& trust_parser);

// Whether standard error is a terminal (progress is shown there only).
[[nodiscard]] bool stderr_is_terminal();

}  // namespace korvane::publisher
