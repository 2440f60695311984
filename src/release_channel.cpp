// SPDX-License-Identifier: Apache-2.0
#include "release_channel.hpp"

#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>

#include "win32/https_fetch.hpp"
#include "zstd_stream.hpp"

namespace korvane::installer {
namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using Bytes = std::vector<std::uint8_t>;

// Fetches a release from a ReleaseSource and checks it link by link. In fetch_verified_release the
// signed channel head yields the build number and the revoked keys, these decide which manifest is
// read and which signatures count, and the manifest's digests decide which launcher bytes are
// accepted. Each step uses what the one before it has proved, so their order matters. Source
// errors gain a prefix naming the resource, while failed checks return messages of their own.
// Results stay in memory and are handed over only on success.
std::string get_failure(ReleaseSource& source, std::string_view what, std::string_view error) {
  return "Failed to " + std::string(source.verb()) + " " + std::string(what) + ": " + std::string(error);
}

// Supplies the context a source's bare error text lacks: "timeout" while reading the head from a
// server becomes "Failed to download release channel: timeout".
std::expected<Bytes, std::string> get(ReleaseSource& source, std::string_view path, std::uint64_t cap,
                                      std::string_view what) {
  auto body = source.get(path, cap);
  if (!body) return std::unexpected(get_failure(source, what, body.error()));
  return body;
}

// The view borrows the vector's bytes, so the vector must outlive any parsing done on it.
std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string manifest_path(std::uint64_t build) {
  return "/manifests/launcher/release/" + std::to_string(build) + ".json";
}

// The digest text comes from the manifest, so its shape isn't assumed. A third byte of the form
// 10xxxxxx continues a UTF-8 character, and cutting after two bytes would split it. "abcd" gives
// "/v1/blobs/sha256/ab/abcd", while "a" followed by a two-byte character gives the flat path. The
// size == 2 test comes first so that sha[2] is not read past the end.
std::string blob_path(std::string_view sha) {
  const bool two_whole_chars =
      sha.size() >= 2 && (sha.size() == 2 || (static_cast<unsigned char>(sha[2]) & 0xC0) != 0x80);
  if (two_whole_chars) return "/v1/blobs/sha256/" + std::string(sha.substr(0, 2)) + "/" + std::string(sha);
  return "/v1/blobs/" + std::string(sha);
}

// Base URL and path are joined without a separator; the resource paths bring their own leading
// slash.
std::expected<Bytes, std::string> HttpsReleaseSource::get(std::string_view path, std::uint64_t max_bytes) {
  auto body = win32::https_get_bytes(base_url_ + std::string(path), max_bytes);
  if (!body) return std::unexpected(body.error().display());
  return std::move(*body);
}

// Inside the class, get is the virtual member and not the helper above, so an error comes back
// without the "Failed to ..." prefix and the caller has to add it.
std::expected<DigestedBytes, std::string> ReleaseSource::get_digested(std::string_view path, std::uint64_t max_bytes) {
  KV_TRY(Bytes body, get(path, max_bytes));
  // Digest first, then move: once the body is moved out there is nothing left to hash.
  const crypto::Sha256Digest sha = crypto::sha256_bytes(body);
  return DigestedBytes{std::move(body), sha};
}

std::expected<DigestedBytes, std::string> HttpsReleaseSource::get_digested(std::string_view path,
                                                                          std::uint64_t max_bytes) {
  // Hashed on a second thread as the body arrives, when that helps.
  win32::TrailingDigest digest(0);
  // The digest object is handed to the transfer and finished only after success; a failed transfer
  // returns without a digest.
  auto body = win32::https_get_bytes(base_url_ + std::string(path), max_bytes, digest);
  if (!body) return std::unexpected(body.error().display());
  return DigestedBytes{std::move(*body), digest.finish()};
}

std::expected<std::vector<crypto::RuntimePubKey>, std::string> load_pinned_keys() {
  auto keys = crypto::pinned_manifest_pubkeys();
  if (!keys) return std::unexpected("Failed to load pinned manifest keys: " + keys.error().display());
  return std::move(*keys);
}

// The digests are compared as text, so the pin must be spelled exactly as sha256_hex writes it.
// The bytes are returned only after they match.
std::expected<Bytes, std::string> fetch_root_launcher(ReleaseSource& source, std::string_view pinned_sha256) {
  KV_TRY(Bytes body, get(source, kRootLauncherPath, kRootLauncherCap, "KorvaneLauncher.exe"));
  const std::string actual = crypto::sha256_hex(body);
  if (actual != pinned_sha256)
    return std::unexpected("KorvaneLauncher.exe SHA-256 mismatch (expected " + std::string(pinned_sha256) +
                           ", got " + actual + ")");
  return body;
}

std::expected<VerifiedRelease, std::string> fetch_verified_release(ReleaseSource& source,
                                                                   std::span<const crypto::RuntimePubKey> keys,
                                                                   std::optional<std::uint64_t> requested_build,
                                                                   std::span<const std::uint8_t> context,
                                                                   const RawShortcut& shortcut) {
  VerifiedRelease r;
  KV_TRY(const Bytes head_doc, get(source, kChannelPath, kChannelCap, "release channel"));
  auto head_env = dto::from_json<dto::SignedEnvelope>(as_text(head_doc));
  if (!head_env) return std::unexpected("Invalid channel JSON: " + head_env.error().display());
  // The head itself is never checked against a revocation list.
  auto head = crypto::verify_signed_envelope<dto::ChannelHead>(*head_env, keys, {}, context);
  if (!head) return std::unexpected("Invalid channel signature: " + head.error().display());
  r.head = std::move(*head);
  // A reference into r, read again below for the revocations, so r.head must not be reassigned
  // after this.
  const dto::ChannelHead& h = r.head.value;
  if (h.channel != "release") return std::unexpected("Unexpected channel: " + h.channel);

  // A requested build replaces only the head's target. The head is still fetched and verified,
  // because its revocations apply to the manifest of an older build too: with 7 requested and 25
  // in the head, 7.json is read under the current revocations.
  if (requested_build) {
    r.build = *requested_build;
  } else {
    // Rejecting zero and negatives here keeps the cast below in range; -1 would otherwise turn
    // into 18446744073709551615.
    if (!h.launcher || h.launcher->build_number <= 0)
      return std::unexpected(std::string("Release channel has no launcher build"));
    r.build = static_cast<std::uint64_t>(h.launcher->build_number);
  }

  KV_TRY(r.manifest_document, get(source, manifest_path(r.build), kManifestCap, "launcher manifest"));
  auto manifest_env = dto::from_json<dto::SignedEnvelope>(as_text(r.manifest_document));
  if (!manifest_env) return std::unexpected("Invalid launcher manifest JSON: " + manifest_env.error().display());
  // Only a head signed by a key that may revoke can take keys out of service.
  r.revoked = crypto::effective_revoked_kids(r.head.may_revoke, h.revoked_kids);
  // Revocations must be computed before this call, or a manifest signed by a revoked key would
  // still pass.
  auto manifest = crypto::verify_signed_envelope<dto::ArtifactManifest>(*manifest_env, keys, r.revoked, context);
  if (!manifest) return std::unexpected("Invalid launcher manifest signature: " + manifest.error().display());
  r.manifest = std::move(*manifest);

  const dto::ArtifactManifest& m = r.manifest.value;
  // A negative number becomes 0 instead of wrapping to a huge unsigned value. A build taken from
  // the head is at least 1, so it can't match that 0.
  const std::uint64_t manifest_build = m.build_number < 0 ? 0 : static_cast<std::uint64_t>(m.build_number);
  // A good signature doesn't show that this is the document asked for: a genuine manifest for
  // build 7 served at the path of build 25 stops here.
  if (m.artifact != "launcher" || m.channel != "release" || m.os != "windows" || m.arch != "x86_64" ||
      manifest_build != r.build)
    return std::unexpected(std::string("Launcher manifest metadata mismatch"));

  const dto::BinaryEntry& bin = m.binary;
  if (shortcut) {
    // On this path the compression field is not consulted and blob_size stays 0. Without a result,
    // control falls through to the full blob.
    if (auto raw = shortcut(source, m)) {
      r.raw = std::move(*raw);
      r.raw_sha256 = bin.raw_sha256;  // checked by the shortcut
      return r;
    }
  }
  // The blob's digest is computed as its bytes arrive.
  auto fetched = source.get_digested(blob_path(bin.blob_sha256), kBlobCap);
  if (!fetched) return std::unexpected(get_failure(source, "launcher binary", fetched.error()));
  Bytes blob = std::move(fetched->bytes);
  // Exact comparison: digests are published in lower case, and case folding
  // would accept texts the publisher never signed.
  const std::string blob_sha = crypto::hex_encode(fetched->sha256);
  if (blob_sha != bin.blob_sha256) return std::unexpected(std::string("Launcher blob SHA-256 mismatch"));
  // Recorded now, because both branches below empty the blob.
  r.blob_size = blob.size();

  if (bin.compression == "zstd") {
    // The blob is the one the manifest signed, so the sizes its frames
    // declare are trusted: one allocation, decoded in place and hashed
    // behind the decoder.
    auto out = zstd_decompress_all_digest(blob, DeclaredSize::Trusted);
    if (!out) return std::unexpected("Failed to decompress launcher binary: " + out.error());
    // Swapping with an empty temporary releases the compressed buffer at once; clear() would keep
    // its capacity until the function returns.
    Bytes().swap(blob);
    r.raw = std::move(out->bytes);
    r.raw_sha256 = crypto::hex_encode(out->sha256);
  } else if (bin.compression == "none") {
    r.raw = std::move(blob);
    r.raw_sha256 = blob_sha;  // the same bytes, digested once
  } else {
    return std::unexpected("Unsupported compression: " + bin.compression);
  }
  // With "none" the digest on the left is the blob's, so this passes only if the manifest gives
  // the same text for blob_sha256 and raw_sha256.
  if (r.raw_sha256 != bin.raw_sha256) return std::unexpected(std::string("Launcher raw SHA-256 mismatch"));
  return r;
}

}  // namespace korvane::installer
