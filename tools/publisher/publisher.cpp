#include "publisher.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "tree_files.hpp"
#include "zstd_stream.hpp"

namespace korvane::publisher {
namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

fs::path in_tree(const fs::path& tree, std::string_view resource) { return tree / resource.substr(1); }

// The seed file's text goes straight from its wiping buffer into the key. The
// library's decoding error is not passed on: it can quote a byte of the file.
std::expected<crypto::Ed25519SigningKey, std::string> load_signing_key(const fs::path& path,
                                                                       std::string_view option) {
  KV_TRY(crypto::SecretBytes text, read_secret_file(path));
  auto key = crypto::Ed25519SigningKey::from_seed_text(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!key)
    return std::unexpected(std::string(option) + " " + path.string() +
                           ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)");
  return std::move(*key);
}

// Payload and envelope texts. nlohmann refuses invalid UTF-8 by throwing;
// that becomes a message here.
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a text option (kid, version or revoked kid) is not valid UTF-8"));
  }
}

// A SignedEnvelope document: the payload bytes signed after the context string.
std::expected<std::string, std::string> sign_document(const crypto::Ed25519SigningKey& key, std::string_view kid,
                                                      std::string_view payload,
                                                      const std::array<std::uint8_t, 20>& context) {
  Bytes signed_bytes(context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  const auto sig = key.sign(signed_bytes);
  nlohmann::ordered_json env = {
      {"schema_version", 1},
      {"kid", std::string(kid)},
      {"payload_b64", crypto::base64_encode(as_bytes(payload))},
      {"sig_b64", crypto::base64_encode(sig)},
  };
  KV_TRY(std::string text, dump(env, 2));
  return text + "\n";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A resource read from the tree, under the installer's cap for it.
std::expected<Bytes, std::string> read_resource(const fs::path& tree, std::string_view resource, std::uint64_t cap,
                                                std::string_view what) {
  auto r = read_whole_file(in_tree(tree, resource), cap);
  if (!r) return std::unexpected("Failed to read " + std::string(what) + ": " + r.error());
  return r;
}

}  // namespace

std::string manifest_path(std::int32_t build) {
  return "/manifests/launcher/release/" + std::to_string(build) + ".json";
}

// The installer's rule: the two-character prefix form when the first two
// bytes are whole characters, else the flat form.
std::string blob_path(std::string_view sha) {
  if (sha.size() >= 2 && (sha.size() == 2 || (static_cast<unsigned char>(sha[2]) & 0xC0) != 0x80))
    return "/v1/blobs/sha256/" + std::string(sha.substr(0, 2)) + "/" + std::string(sha);
  return "/v1/blobs/" + std::string(sha);
}

std::expected<KeygenResult, std::string> keygen(const fs::path& seed_out, const fs::path& pub_out) {
  std::error_code ec;
  for (const auto& p : {seed_out, pub_out}) {
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found)
      return std::unexpected(p.string() + " already exists; refusing to overwrite it");
  }
  if (sodium_init() < 0) return std::unexpected(std::string("the random source is not available"));
  crypto::SecretBytes seed(crypto::kEd25519SeedSize);
  randombytes_buf(seed.data(), seed.size());
  auto key = crypto::Ed25519SigningKey::from_seed(seed.span());
  if (!key) return std::unexpected(key.error().display());

  // Hex text of the seed, built directly in a wiping container.
  static constexpr char kHex[] = "0123456789abcdef";
  crypto::SecretBytes seed_text(seed.size() * 2 + 1);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    seed_text.data()[2 * i] = static_cast<std::uint8_t>(kHex[seed.data()[i] >> 4]);
    seed_text.data()[2 * i + 1] = static_cast<std::uint8_t>(kHex[seed.data()[i] & 0xF]);
  }
  seed_text.data()[seed.size() * 2] = '\n';

  const std::string pub_hex = crypto::hex_encode(key->public_key());
  KV_TRY_VOID(create_private_file(seed_out, seed_text.span()));
  if (auto r = create_public_file(pub_out, as_bytes(pub_hex + "\n")); !r) {
    fs::remove(seed_out, ec);  // no seed without its public half
    return std::unexpected(r.error());
  }
  return KeygenResult{pub_hex};
}

std::expected<PublishResult, std::string> publish(const PublishOptions& o) {
  if (o.build < 1) return std::unexpected(std::string("the build number must be at least 1"));
  if (o.kid.empty()) return std::unexpected(std::string("the manifest key id is empty"));
  if (o.head_seed && o.head_kid.empty()) return std::unexpected(std::string("the head key id is empty"));
  if (o.compression != "zstd" && o.compression != "none")
    return std::unexpected("unsupported compression '" + o.compression + "' (zstd or none)");
  if (o.context.back() != 0x0A) return std::unexpected(std::string("the context string must end with a line feed"));

  KV_TRY(auto release_key, load_signing_key(o.release_seed, "--release-seed"));
  std::optional<crypto::Ed25519SigningKey> head_key;
  if (o.head_seed) {
    KV_TRY(auto k, load_signing_key(*o.head_seed, "--head-seed"));
    head_key.emplace(std::move(k));
  }
  const crypto::Ed25519SigningKey& head_signer = head_key ? *head_key : release_key;
  const std::string& head_kid = head_key ? o.head_kid : o.kid;

  // Anything over the installer's caps could never be installed: refuse it here.
  KV_TRY(Bytes root, read_whole_file(o.root_launcher, kRootLauncherCap));
  KV_TRY(Bytes raw, read_whole_file(o.launcher));
  Bytes blob;
  if (o.compression == "zstd") {
    KV_TRY(blob, korvane::installer::zstd_compress(raw));
  } else {
    blob = raw;
  }
  if (blob.size() > kBlobCap)
    return std::unexpected("the launcher blob is " + std::to_string(blob.size()) + " bytes, over the installer's " +
                           std::to_string(kBlobCap) + "-byte limit");

  PublishResult result;
  result.raw_sha256 = crypto::sha256_hex(raw);
  result.blob_sha256 = crypto::sha256_hex(blob);
  const std::int64_t now = o.now ? o.now : unix_now();

  nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"artifact", "launcher"},
      {"channel", "release"},
      {"os", "windows"},
      {"arch", "x86_64"},
      {"version", o.version.empty() ? "1.0.0." + std::to_string(o.build) : o.version},
      {"build_number", o.build},
      {"published_at", now},
      {"binary",
       {
           {"filename", "korvane-launcher.exe"},
           {"raw_sha256", result.raw_sha256},
           {"raw_size", raw.size()},
           {"blob_sha256", result.blob_sha256},
           {"blob_size", blob.size()},
           {"compression", o.compression},
       }},
  };
  KV_TRY(std::string manifest_payload, dump(manifest, -1));
  KV_TRY(std::string manifest_doc, sign_document(release_key, o.kid, manifest_payload, o.context));
  result.manifest_sha256 = crypto::sha256_hex(as_bytes(manifest_doc));

  constexpr std::int64_t kHeadLifetime = 30 * 24 * 3600;
  nlohmann::ordered_json head = {
      {"schema_version", 1},
      {"channel", "release"},
      {"issued_at", now},
      {"expires_at", now + kHeadLifetime},
      {"launcher", {{"build_number", o.build}, {"manifest_sha256", result.manifest_sha256}}},
      {"revoked_kids", o.revoke},
  };
  KV_TRY(std::string head_payload, dump(head, -1));
  KV_TRY(std::string head_doc, sign_document(head_signer, head_kid, head_payload, o.context));
  if (manifest_doc.size() > kDocumentCap || head_doc.size() > kDocumentCap)
    return std::unexpected("a signed document is over the installer's " + std::to_string(kDocumentCap) +
                           "-byte limit");

  // Order matters to a server reading the tree meanwhile: everything the new
  // head points at is complete before the head itself is replaced.
  KV_TRY_VOID(write_atomically(in_tree(o.tree, blob_path(result.blob_sha256)), blob));
  KV_TRY_VOID(write_atomically(in_tree(o.tree, kRootLauncherPath), root));
  KV_TRY_VOID(write_atomically(in_tree(o.tree, manifest_path(o.build)), as_bytes(manifest_doc)));
  KV_TRY_VOID(write_atomically(in_tree(o.tree, kChannelPath), as_bytes(head_doc)));
  return result;
}

std::expected<VerifyResult, std::string> verify_tree(const fs::path& tree, std::optional<std::int32_t> requested) {
  using korvane_proto::ProtoError;
  auto text = [](const ProtoError& e) { return e.display(); };

  KV_TRY(Bytes root, read_resource(tree, kRootLauncherPath, kRootLauncherCap, "KorvaneLauncher.exe"));
  const std::string root_sha = crypto::sha256_hex(root);
  const std::string_view pinned_root = korvane::installer::deployment::kRootLauncherSha256;
  if (root_sha != pinned_root)
    return std::unexpected("KorvaneLauncher.exe SHA-256 mismatch (expected " + std::string(pinned_root) + ", got " +
                           root_sha + ")");

  auto keys = crypto::pinned_manifest_pubkeys();
  if (!keys) return std::unexpected("Failed to load pinned manifest keys: " + text(keys.error()));

  KV_TRY(Bytes head_doc, read_resource(tree, kChannelPath, kDocumentCap, "release channel"));
  auto head_env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(head_doc));
  if (!head_env) return std::unexpected("Invalid channel JSON: " + head_env.error().message);
  auto head = crypto::verify_signed_envelope<dto::ChannelHead>(*head_env, *keys, {});
  if (!head) return std::unexpected("Invalid channel signature: " + text(head.error()));
  if (head->value.channel != "release") return std::unexpected("Unexpected channel: " + head->value.channel);

  std::int32_t build = 0;
  if (requested) {
    build = *requested;
  } else {
    if (!head->value.launcher || head->value.launcher->build_number <= 0)
      return std::unexpected(std::string("Release channel has no launcher build"));
    build = head->value.launcher->build_number;
  }

  KV_TRY(Bytes manifest_doc, read_resource(tree, manifest_path(build), kDocumentCap, "launcher manifest"));
  auto manifest_env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(manifest_doc));
  if (!manifest_env) return std::unexpected("Invalid launcher manifest JSON: " + manifest_env.error().message);
  const auto revoked = crypto::effective_revoked_kids(head->may_revoke, head->value.revoked_kids);
  auto manifest = crypto::verify_signed_envelope<dto::ArtifactManifest>(*manifest_env, *keys, revoked);
  if (!manifest) return std::unexpected("Invalid launcher manifest signature: " + text(manifest.error()));
  const dto::ArtifactManifest& m = manifest->value;
  if (m.artifact != "launcher" || m.channel != "release" || m.os != "windows" || m.arch != "x86_64" ||
      std::max(m.build_number, 0) != build)
    return std::unexpected(std::string("Launcher manifest metadata mismatch"));
  // Not read by the installer, but a head that names this build should name this document.
  if (head->value.launcher && head->value.launcher->build_number == build &&
      head->value.launcher->manifest_sha256 != crypto::sha256_hex(manifest_doc))
    return std::unexpected("Channel head manifest_sha256 does not match " + manifest_path(build));

  const dto::BinaryEntry& bin = m.binary;
  // No blob can have any other digest text, so the installer would stop at
  // the digest check; stopping here also keeps odd names out of the file system.
  if (!is_lower_hex_digest(bin.blob_sha256)) return std::unexpected(std::string("Launcher blob SHA-256 mismatch"));
  KV_TRY(Bytes blob, read_resource(tree, blob_path(bin.blob_sha256), kBlobCap, "launcher binary"));
  if (crypto::sha256_hex(blob) != bin.blob_sha256) return std::unexpected(std::string("Launcher blob SHA-256 mismatch"));
  if (blob.size() != bin.blob_size)
    return std::unexpected("Launcher blob size mismatch (manifest " + std::to_string(bin.blob_size) + ", blob " +
                           std::to_string(blob.size()) + " bytes)");
  Bytes raw;
  if (bin.compression == "zstd") {
    auto d = korvane::installer::zstd_decompress_all(blob);
    if (!d) return std::unexpected("Failed to decompress launcher binary: " + d.error());
    raw = std::move(*d);
  } else if (bin.compression == "none") {
    raw = std::move(blob);
  } else {
    return std::unexpected("Unsupported compression: " + bin.compression);
  }
  const std::string raw_sha = crypto::sha256_hex(raw);
  if (raw_sha != bin.raw_sha256) return std::unexpected(std::string("Launcher raw SHA-256 mismatch"));
  if (raw.size() != bin.raw_size)
    return std::unexpected("Launcher raw size mismatch (manifest " + std::to_string(bin.raw_size) + ", launcher " +
                           std::to_string(raw.size()) + " bytes)");

  VerifyResult r;
  r.build = build;
  r.head_kid = head->kid;
  r.manifest_kid = manifest->kid;
  r.effective_revoked = revoked;
  r.raw_sha256 = raw_sha;
  r.raw_size = raw.size();
  r.compression = bin.compression;
  return r;
}

std::string summary(const VerifyResult& r) {
  std::string revoked;
  for (const auto& k : r.effective_revoked) revoked += (revoked.empty() ? "" : ",") + k;
  return "ok: launcher build " + std::to_string(r.build) + " (" + std::to_string(r.raw_size) + " bytes, sha256 " +
         r.raw_sha256 + ", " + r.compression + "), head signed by " + r.head_kid + ", manifest signed by " +
         r.manifest_kid + ", revoked: " + (revoked.empty() ? "none" : revoked);
}

}  // namespace korvane::publisher
