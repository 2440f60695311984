#include "publisher.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "release_channel.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
namespace channel = korvane::installer;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

fs::path in_tree(const fs::path& tree, std::string_view resource) { return tree / resource.substr(1); }

// A release tree on disk as a source of documents. Only resource paths that
// stay inside the tree are read: a signed digest text with "/.." in it must
// not reach other files.
class TreeSource : public channel::ReleaseSource {
 public:
  explicit TreeSource(fs::path tree) : tree_(std::move(tree)) {}
  [[nodiscard]] std::string_view verb() const override { return "read"; }
  [[nodiscard]] std::expected<Bytes, std::string> get(std::string_view path, std::uint64_t max_bytes) override {
    if (!inside_tree(path)) return std::unexpected(std::string(path) + ": not a path inside the release tree");
    return read_whole_file(in_tree(tree_, path), max_bytes);
  }

 private:
  static bool inside_tree(std::string_view path) {
    if (!path.starts_with('/') || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
      return false;
    for (std::size_t start = 1; start <= path.size();) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view part = path.substr(start, end - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = end + 1;
    }
    return true;
  }
  fs::path tree_;
};

// The staged files of a publish in front of the tree they are going into.
class StagedSource : public channel::ReleaseSource {
 public:
  explicit StagedSource(fs::path tree) : tree_(std::move(tree)) {}
  void stage(std::string path, Bytes bytes) { files_[std::move(path)] = std::move(bytes); }
  [[nodiscard]] const std::map<std::string, Bytes, std::less<>>& files() const { return files_; }
  [[nodiscard]] std::string_view verb() const override { return "read"; }
  [[nodiscard]] std::expected<Bytes, std::string> get(std::string_view path, std::uint64_t max_bytes) override {
    auto it = files_.find(path);
    if (it == files_.end()) return tree_.get(path, max_bytes);
    if (it->second.size() > max_bytes)
      return std::unexpected(std::string(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
    return it->second;
  }

 private:
  TreeSource tree_;
  std::map<std::string, Bytes, std::less<>> files_;
};

// Payload and envelope texts. nlohmann refuses invalid UTF-8 by throwing;
// that becomes a message here.
std::expected<std::string, std::string> dump(const nlohmann::ordered_json& j, int indent) {
  try {
    return j.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("a text option (kid, release version or revoked kid) is not valid UTF-8"));
  }
}

// A SignedEnvelope document: the payload bytes signed after the context string.
std::expected<std::string, std::string> sign_document(const signer::Signer& key, std::string_view kid,
                                                      std::string_view payload,
                                                      const std::array<std::uint8_t, 20>& context) {
  Bytes signed_bytes(context.begin(), context.end());
  signed_bytes.insert(signed_bytes.end(), payload.begin(), payload.end());
  KV_TRY(const auto sig, key.sign(signed_bytes));
  nlohmann::ordered_json env = {
      {"schema_version", 1},
      {"kid", std::string(kid)},
      {"payload_b64", crypto::base64_encode(as_bytes(payload))},
      {"sig_b64", crypto::base64_encode(sig)},
  };
  KV_TRY(std::string text, dump(env, 2));
  return text + "\n";
}

// The signer of `key` (--release-key, --head-key: a seed file or a token
// key) when one is given, else of the seed file `seed`.
std::expected<signer::Signer, std::string> open_signer(const std::optional<std::string>& key,
                                                       std::string_view key_option, const fs::path& seed,
                                                       std::string_view seed_option,
                                                       const signer::TokenSettings& token) {
  if (!key || key->empty()) {
    KV_TRY(auto k, load_signing_key(seed, seed_option));
    return signer::Signer(std::move(k));
  }
  auto s = signer::Signer::open(*key, token, [&](std::string_view path) { return load_signing_key(path, key_option); });
  if (!s && signer::is_token_key(*key)) return std::unexpected(std::string(key_option) + ": " + s.error());
  return s;
}

// A token key that is not the key the checking installer trusts for `kid`
// is refused here, naming both keys, rather than as a bad signature later.
std::expected<void, std::string> check_token_key(const signer::Signer& key, std::string_view option,
                                                 const std::string& kid, const Trust& trust) {
  if (!key.in_token()) return {};
  std::vector<crypto::RuntimePubKey> pinned;
  if (trust.keys.empty()) {
    KV_TRY(pinned, channel::load_pinned_keys());
  }
  const auto& keys = trust.keys.empty() ? pinned : trust.keys;
  const auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.kid() == kid; });
  const std::string token_hex = crypto::hex_encode(key.public_key());
  if (it == keys.end())
    return std::unexpected(std::string(option) + ": the token key " + token_hex + " cannot sign as " + kid +
                           ": the checking installer trusts no key with that id");
  if (it->pubkey() != key.public_key())
    return std::unexpected(std::string(option) + ": the token key " + token_hex + " is not the trusted key of " +
                           kid + " (" + crypto::hex_encode(it->pubkey()) + ")");
  return {};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The installer's checks (the one routine it uses itself), then the
// publisher's own: the sizes the manifest states and the head's manifest_sha256.
std::expected<VerifyResult, std::string> verify_source(channel::ReleaseSource& source,
                                                       std::optional<std::int32_t> requested, const Trust& trust) {
  const std::string_view root_sha =
      trust.root_launcher_sha256.empty() ? korvane::installer::deployment::kRootLauncherSha256 : trust.root_launcher_sha256;
  KV_TRY_VOID(channel::fetch_root_launcher(source, root_sha));
  std::vector<crypto::RuntimePubKey> pinned;
  if (trust.keys.empty()) {
    KV_TRY(pinned, channel::load_pinned_keys());
  }
  const auto& keys = trust.keys.empty() ? pinned : trust.keys;
  std::optional<std::uint64_t> build;
  if (requested) build = static_cast<std::uint64_t>(*requested);
  KV_TRY(const channel::VerifiedRelease rel, channel::fetch_verified_release(source, keys, build, trust.context));

  const dto::ChannelHead& head = rel.head.value;
  const dto::BinaryEntry& bin = rel.manifest.value.binary;
  VerifyResult r;
  r.build = static_cast<std::int32_t>(rel.build);
  r.head_kid = rel.head.kid;
  r.manifest_kid = rel.manifest.kid;
  r.effective_revoked = rel.revoked;
  r.manifest_sha256 = crypto::sha256_hex(rel.manifest_document);
  r.blob_sha256 = bin.blob_sha256;
  r.blob_size = rel.blob_size;
  r.raw_sha256 = bin.raw_sha256;
  r.raw_size = rel.raw.size();
  r.compression = bin.compression;
  // Not read by the installer, but a head that names this build should name this document.
  if (head.launcher && head.launcher->build_number == r.build && head.launcher->manifest_sha256 != r.manifest_sha256)
    return std::unexpected("Channel head manifest_sha256 does not match " + channel::manifest_path(rel.build));
  if (bin.blob_size != r.blob_size)
    return std::unexpected("Launcher blob size mismatch (manifest " + std::to_string(bin.blob_size) + ", blob " +
                           std::to_string(r.blob_size) + " bytes)");
  if (bin.raw_size != r.raw_size)
    return std::unexpected("Launcher raw size mismatch (manifest " + std::to_string(bin.raw_size) + ", launcher " +
                           std::to_string(r.raw_size) + " bytes)");
  return r;
}

// The launcher build that the tree's current head names (nullopt: no head, or
// one without a launcher). Only read, not verified: this guards against
// mistakes of the publisher, and the head may be signed by a retired key.
std::expected<std::optional<std::int32_t>, std::string> current_build(const fs::path& tree) {
  const fs::path path = in_tree(tree, channel::kChannelPath);
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto unreadable = [&](const std::string& why) {
    return std::unexpected("the current channel head " + path.string() + " cannot be read (" + why +
                           "), so this publish cannot be told from a downgrade; give --allow-downgrade to publish "
                           "over it");
  };
  auto doc = read_whole_file(path, channel::kChannelCap);
  if (!doc) return unreadable(doc.error());
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(*doc));
  if (!env) return unreadable(env.error().display());
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return unreadable(payload.error().display());
  auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*payload));
  if (!head) return unreadable(head.error().display());
  if (!head->launcher || head->launcher->build_number <= 0) return std::nullopt;
  return head->launcher->build_number;
}

std::string json_line(const nlohmann::ordered_json& j) {
  // Paths and messages may carry bytes that are not UTF-8; they are replaced, not fatal.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json release_json(const VerifyResult& r) {
  return {{"build", r.build},
          {"raw_size", r.raw_size},
          {"raw_sha256", r.raw_sha256},
          {"blob_size", r.blob_size},
          {"blob_sha256", r.blob_sha256},
          {"compression", r.compression},
          {"manifest_sha256", r.manifest_sha256},
          {"head_kid", r.head_kid},
          {"manifest_kid", r.manifest_kid},
          {"revoked", r.effective_revoked}};
}

}  // namespace

std::expected<crypto::Ed25519SigningKey, std::string> load_signing_key(const fs::path& path, std::string_view option) {
  KV_TRY(const crypto::SecretBytes text, read_secret_file(path));
  // The library's decoding error is not passed on: it can quote a byte of the file.
  auto key = crypto::Ed25519SigningKey::from_seed_text(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!key)
    return std::unexpected(std::string(option) + " " + path.string() +
                           ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)");
  return std::move(*key);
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

  crypto::SecretString seed_text = crypto::hex_encode_secret(seed.span());
  seed_text.storage().push_back('\n');
  const std::string pub_hex = crypto::hex_encode(key->public_key());
  KV_TRY_VOID(create_private_file(seed_out, seed_text.bytes()));
  if (auto r = create_public_file(pub_out, as_bytes(pub_hex + "\n")); !r) {
    fs::remove(seed_out, ec);  // no seed without its public half
    return std::unexpected(r.error());
  }
  return KeygenResult{pub_hex};
}

std::expected<KeygenResult, std::string> keygen_token(std::string_view uri, const signer::TokenSettings& token,
                                                     const fs::path& pub_out) {
  std::error_code ec;
  if (fs::symlink_status(pub_out, ec).type() != fs::file_type::not_found)
    return std::unexpected(pub_out.string() + " already exists; refusing to overwrite it");
  auto key = signer::generate_token_key(uri, token, [&](const crypto::Ed25519PublicKey& pk) {
    return create_public_file(pub_out, as_bytes(crypto::hex_encode(pk) + "\n"));
  });
  if (!key) return std::unexpected("--pkcs11: " + key.error());
  return KeygenResult{crypto::hex_encode(*key)};
}

std::expected<PublishResult, std::string> publish(const PublishOptions& o) {
  if (o.build < 1) return std::unexpected(std::string("the build number must be at least 1"));
  if (o.kid.empty()) return std::unexpected(std::string("the manifest key id is empty"));
  if ((o.head_seed || o.head_key) && o.head_kid.empty())
    return std::unexpected(std::string("the head key id is empty"));
  if (o.compression != "zstd" && o.compression != "none")
    return std::unexpected("unsupported compression '" + o.compression + "' (zstd or none)");
  if (o.trust.context.back() != 0x0A)
    return std::unexpected(std::string("the context string must end with a line feed"));

  // Refusals that need nothing but the tree come first.
  PublishResult result;
  result.dry_run = o.dry_run;
  if (!o.allow_downgrade) {
    KV_TRY(result.previous_build, current_build(o.tree));
  } else if (auto b = current_build(o.tree)) {
    result.previous_build = *b;
  }
  const std::string manifest_file = channel::manifest_path(static_cast<std::uint64_t>(o.build));
  if (result.previous_build && o.build < *result.previous_build && !o.allow_downgrade)
    return std::unexpected("build " + std::to_string(o.build) + " is lower than build " +
                           std::to_string(*result.previous_build) +
                           " that the channel head names; give --allow-downgrade to move the channel back");
  if (!o.replace) {
    std::error_code ec;
    if (result.previous_build == o.build)
      return std::unexpected("build " + std::to_string(o.build) +
                             " is already published (the channel head names it); give --replace to publish it again");
    if (fs::symlink_status(in_tree(o.tree, manifest_file), ec).type() != fs::file_type::not_found)
      return std::unexpected("build " + std::to_string(o.build) + " is already published (" +
                             in_tree(o.tree, manifest_file).string() + " exists); give --replace to publish it again");
  }

  KV_TRY(const auto release_key,
         open_signer(o.release_key, "--release-key", o.release_seed, "--release-seed", o.token));
  std::optional<signer::Signer> head_key;
  if (o.head_seed || o.head_key) {
    KV_TRY(auto k, open_signer(o.head_key, "--head-key", o.head_seed.value_or(fs::path()), "--head-seed", o.token));
    head_key.emplace(std::move(k));
  }
  const signer::Signer& head_signer = head_key ? *head_key : release_key;
  const std::string& head_kid = head_key ? o.head_kid : o.kid;
  KV_TRY_VOID(check_token_key(release_key, "--release-key", o.kid, o.trust));
  if (head_key) {
    KV_TRY_VOID(check_token_key(*head_key, "--head-key", head_kid, o.trust));
  }

  // Anything over the installer's caps could never be installed: refuse it here.
  KV_TRY(Bytes root, read_whole_file(o.root_launcher, channel::kRootLauncherCap));
  KV_TRY(Bytes raw, read_whole_file(o.launcher));
  const std::string raw_sha256 = crypto::sha256_hex(raw);
  const std::uint64_t raw_size = raw.size();
  Bytes blob;
  if (o.compression == "zstd") {
    KV_TRY(blob, compress_zstd(raw, 19, o.progress));
    Bytes().swap(raw);  // the check below holds it again, decompressed
  } else {
    blob = std::move(raw);
  }
  if (blob.size() > channel::kBlobCap)
    return std::unexpected("the launcher blob is " + std::to_string(blob.size()) + " bytes, over the installer's " +
                           std::to_string(channel::kBlobCap) + "-byte limit");

  const std::string blob_sha256 = crypto::sha256_hex(blob);
  const std::string blob_file = channel::blob_path(blob_sha256);
  const std::int64_t now = o.now ? o.now : unix_now();

  nlohmann::ordered_json manifest = {
      {"schema_version", 1},
      {"artifact", "launcher"},
      {"channel", "release"},
      {"os", "windows"},
      {"arch", "x86_64"},
      {"version", o.release_version.empty() ? "1.0.0." + std::to_string(o.build) : o.release_version},
      {"build_number", o.build},
      {"published_at", now},
      {"binary",
       {
           {"filename", "korvane-launcher.exe"},
           {"raw_sha256", raw_sha256},
           {"raw_size", raw_size},
           {"blob_sha256", blob_sha256},
           {"blob_size", blob.size()},
           {"compression", o.compression},
       }},
  };
  KV_TRY(const std::string manifest_payload, dump(manifest, -1));
  KV_TRY(const std::string manifest_doc, sign_document(release_key, o.kid, manifest_payload, o.trust.context));

  constexpr std::int64_t kHeadLifetime = 30 * 24 * 3600;
  nlohmann::ordered_json head = {
      {"schema_version", 1},
      {"channel", "release"},
      {"issued_at", now},
      {"expires_at", now + kHeadLifetime},
      {"launcher", {{"build_number", o.build}, {"manifest_sha256", crypto::sha256_hex(as_bytes(manifest_doc))}}},
      {"revoked_kids", o.revoke},
  };
  KV_TRY(const std::string head_payload, dump(head, -1));
  KV_TRY(const std::string head_doc, sign_document(head_signer, head_kid, head_payload, o.trust.context));
  if (manifest_doc.size() > channel::kManifestCap || head_doc.size() > channel::kChannelCap)
    return std::unexpected("a signed document is over the installer's " + std::to_string(channel::kChannelCap) +
                           "-byte limit");

  // The staged tree is checked as the installer would fetch it before any
  // file of it is served.
  StagedSource staged(o.tree);
  staged.stage(blob_file, std::move(blob));
  staged.stage(std::string(channel::kRootLauncherPath), std::move(root));
  staged.stage(manifest_file, Bytes(manifest_doc.begin(), manifest_doc.end()));
  staged.stage(std::string(channel::kChannelPath), Bytes(head_doc.begin(), head_doc.end()));
  KV_TRY(result.release, verify_source(staged, std::nullopt, o.trust));
  if (o.dry_run) return result;

  // Order matters to a server reading the tree meanwhile: everything the new
  // head points at is complete before the head itself is replaced.
  for (const std::string_view path :
       {std::string_view(blob_file), channel::kRootLauncherPath, std::string_view(manifest_file), channel::kChannelPath}) {
    KV_TRY_VOID(write_atomically(in_tree(o.tree, path), staged.files().find(path)->second));
  }
  return result;
}

std::expected<VerifyResult, std::string> verify_tree(const fs::path& tree, std::optional<std::int32_t> build,
                                                     const Trust& trust) {
  TreeSource source(tree);
  return verify_source(source, build, trust);
}

std::expected<VerifyResult, std::string> verify_url(const std::string& base_url, std::optional<std::int32_t> build,
                                                    const Trust& trust) {
  channel::HttpsReleaseSource source(base_url);
  return verify_source(source, build, trust);
}

std::string summary(const VerifyResult& r) {
  std::string revoked;
  for (const auto& k : r.effective_revoked) revoked += (revoked.empty() ? "" : ",") + k;
  return "ok: launcher build " + std::to_string(r.build) + " (" + std::to_string(r.raw_size) + " bytes, sha256 " +
         r.raw_sha256 + ", " + r.compression + "), head signed by " + r.head_kid + ", manifest signed by " +
         r.manifest_kid + ", revoked: " + (revoked.empty() ? "none" : revoked);
}

std::string summary_json(const VerifyResult& r) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "verify"}};
  j.update(release_json(r));
  return json_line(j);
}

std::string summary(const PublishResult& r, const fs::path& tree) {
  const std::string what = "build " + std::to_string(r.release.build) + " into " + tree.string() + " (manifest " +
                           r.release.manifest_sha256 + ", blob " + r.release.blob_sha256 + ")";
  if (r.dry_run) return "dry run: would publish " + what + "; checked, nothing written";
  return "published " + what;
}

std::string summary_json(const PublishResult& r, const fs::path& tree) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "publish"}, {"dry_run", r.dry_run}, {"tree", tree.string()}};
  j.update(release_json(r.release));
  j["previous_build"] = r.previous_build ? nlohmann::ordered_json(*r.previous_build) : nlohmann::ordered_json(nullptr);
  return json_line(j);
}

}  // namespace korvane::publisher
