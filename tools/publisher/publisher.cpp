#include "publisher.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/secret.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "release_channel.hpp"
#include "zstd_stream.hpp"
#include "tree_files.hpp"
#include "tree_guard.hpp"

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

std::vector<std::int32_t> list_builds(const fs::path& tree);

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
                                                       const signer::TokenSettings& token, const KeyCheck& check) {
  if (!key || key->empty()) {
    KV_TRY(auto k, load_signing_key(seed, seed_option, check));
    return signer::Signer(std::move(k));
  }
  auto s = signer::Signer::open(*key, token,
                                [&](std::string_view path) { return load_signing_key(path, key_option, check); });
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

// A head is valid before its expires_at second, not at it.
bool head_expired(std::int64_t expires_at, std::int64_t now) { return now >= expires_at; }

std::string utc_text(std::int64_t unix_seconds);

// The installer says which digest failed; an operator also wants both
// digests: " (expected {manifest's}, got {actual})", from the documents read
// again without their checks ("" when they cannot be read again).
std::string digest_detail(channel::ReleaseSource& source, std::optional<std::uint64_t> build,
                          const std::string& failure) {
  const bool blob = failure == "Launcher blob SHA-256 mismatch";
  if (!blob && failure != "Launcher raw SHA-256 mismatch") return {};
  auto payload_of = [&](std::string_view path, std::uint64_t cap) -> std::optional<Bytes> {
    auto doc = source.get(path, cap);
    if (!doc) return std::nullopt;
    auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(*doc));
    if (!env) return std::nullopt;
    auto payload = crypto::base64_decode(env->payload_b64);
    if (!payload) return std::nullopt;
    return std::move(*payload);
  };
  if (!build) {
    auto head_payload = payload_of(channel::kChannelPath, channel::kChannelCap);
    if (!head_payload) return {};
    auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*head_payload));
    if (!head || !head->launcher) return {};
    build = static_cast<std::uint64_t>(head->launcher->build_number);
  }
  auto manifest_payload = payload_of(channel::manifest_path(*build), channel::kManifestCap);
  if (!manifest_payload) return {};
  auto manifest = dto::from_json<dto::ArtifactManifest>(std::span<const std::uint8_t>(*manifest_payload));
  if (!manifest) return {};
  auto stored = source.get(channel::blob_path(manifest->binary.blob_sha256), channel::kBlobCap);
  if (!stored) return {};
  std::string actual;
  if (blob) {
    actual = crypto::sha256_hex(*stored);
  } else if (manifest->binary.compression == "zstd") {
    auto raw = channel::zstd_decompress_all(*stored);
    if (!raw) return {};
    actual = crypto::sha256_hex(*raw);
  } else {
    actual = crypto::sha256_hex(*stored);
  }
  return " (expected " + (blob ? manifest->binary.blob_sha256 : manifest->binary.raw_sha256) + ", got " + actual + ")";
}

// The installer's checks (the one routine it uses itself), then the
// publisher's own: the sizes the manifest states and the head's manifest_sha256.
std::expected<VerifyResult, std::string> verify_source(channel::ReleaseSource& source,
                                                       std::optional<std::int32_t> requested, const Trust& trust,
                                                       std::int64_t now, const BaseLookup& delta_bases = {}) {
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
  auto verified = channel::fetch_verified_release(source, keys, build, trust.context);
  if (!verified) return std::unexpected(verified.error() + digest_detail(source, build, verified.error()));
  const channel::VerifiedRelease& rel = *verified;

  const dto::ChannelHead& head = rel.head.value;
  const dto::BinaryEntry& bin = rel.manifest.value.binary;
  VerifyResult r;
  r.build = static_cast<std::int32_t>(rel.build);
  r.head_kid = rel.head.kid;
  r.manifest_kid = rel.manifest.kid;
  r.effective_revoked = rel.revoked;
  r.declared_revoked = head.revoked_kids;
  r.manifest_sha256 = crypto::sha256_hex(rel.manifest_document);
  r.blob_sha256 = bin.blob_sha256;
  r.blob_size = rel.blob_size;
  r.raw_sha256 = bin.raw_sha256;
  r.raw_size = rel.raw.size();
  r.compression = bin.compression;
  // An installer that enforces the head's lifetime refuses it; a publisher must hear it first.
  if (head_expired(head.expires_at, now))
    return std::unexpected("Channel head expired at " + utc_text(head.expires_at) + " (expires_at " +
                           std::to_string(head.expires_at) + "); publish again to renew it");
  // Not read by the installer, but a head that names this build should name this document.
  if (head.launcher && head.launcher->build_number == r.build && head.launcher->manifest_sha256 != r.manifest_sha256)
    return std::unexpected("Channel head manifest_sha256 does not match " + channel::manifest_path(rel.build));
  if (bin.blob_size != r.blob_size)
    return std::unexpected("Launcher blob size mismatch (manifest " + std::to_string(bin.blob_size) + ", blob " +
                           std::to_string(r.blob_size) + " bytes)");
  if (bin.raw_size != r.raw_size)
    return std::unexpected("Launcher raw size mismatch (manifest " + std::to_string(bin.raw_size) + ", launcher " +
                           std::to_string(r.raw_size) + " bytes)");
  KV_TRY(r.deltas, check_deltas(source, rel.manifest.value, delta_bases));
  return r;
}

// The tree's current channel head, as written (nullopt: none). Only read, not
// verified: this guards against mistakes of the publisher, and the head may be
// signed by a retired key.
struct CurrentHead {
  std::string kid;                 // of its envelope
  dto::ChannelHead head;           // the members the installer reads
  nlohmann::ordered_json payload;  // every member, in its order
};

std::expected<std::optional<CurrentHead>, std::string> read_current_head(const fs::path& tree) {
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
  auto members = nlohmann::ordered_json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!members.is_object()) return unreadable("its payload is not a JSON object");
  return CurrentHead{env->kid, std::move(*head), std::move(members)};
}

std::string joined(const std::vector<std::string>& items, std::string_view none = "none") {
  std::string out;
  for (const auto& k : items) out += (out.empty() ? "" : ",") + k;
  return out.empty() ? std::string(none) : out;
}

const crypto::RuntimePubKey* find_key(std::span<const crypto::RuntimePubKey> keys, std::string_view kid) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.kid() == kid; });
  return it == keys.end() ? nullptr : &*it;
}

// What the new head takes over from the current one, and what the tree
// refuses, decided from the head the tree holds now.
struct HeadPlan {
  std::optional<std::int32_t> previous_build;
  std::vector<std::string> revoked;      // declared by the new head
  std::int32_t min_required_build = 0;   // of the launcher target
  nlohmann::ordered_json kept;           // members the publisher does not manage (client, newer ones)
};

std::expected<HeadPlan, std::string> plan_head(const PublishOptions& o, const std::vector<crypto::RuntimePubKey>& keys,
                                               const std::vector<crypto::RuntimePubKey>& known,
                                               const std::string& head_kid) {
  HeadPlan plan;
  std::optional<CurrentHead> current;
  if (auto c = read_current_head(o.tree)) {
    current = std::move(*c);
  } else if (!o.allow_downgrade) {
    return std::unexpected(c.error());
  }
  if (current && current->head.launcher && current->head.launcher->build_number > 0) {
    plan.previous_build = current->head.launcher->build_number;
    plan.min_required_build = current->head.launcher->min_required_build;
  }

  const std::string manifest_file = channel::manifest_path(static_cast<std::uint64_t>(o.build));
  if (plan.previous_build && o.build < *plan.previous_build && !o.allow_downgrade)
    return std::unexpected("build " + std::to_string(o.build) + " is lower than build " +
                           std::to_string(*plan.previous_build) +
                           " that the channel head names; give --allow-downgrade to move the channel back");
  if (!o.replace) {
    std::error_code ec;
    if (plan.previous_build == o.build)
      return std::unexpected("build " + std::to_string(o.build) +
                             " is already published (the channel head names it); give --replace to publish it again");
    if (fs::symlink_status(in_tree(o.tree, manifest_file), ec).type() != fs::file_type::not_found)
      return std::unexpected("build " + std::to_string(o.build) + " is already published (" +
                             in_tree(o.tree, manifest_file).string() + " exists); give --replace to publish it again");
  }

  // Revocations stay until they are lifted by name: a head that forgot one
  // would trust the revoked key again.
  if (current) plan.revoked = current->head.revoked_kids;
  for (const std::string& kid : o.unrevoke) {
    auto it = std::find(plan.revoked.begin(), plan.revoked.end(), kid);
    if (it == plan.revoked.end())
      return std::unexpected("--unrevoke " + kid + ": the current channel head does not revoke it (revoked: " +
                             joined(plan.revoked) + ")");
    plan.revoked.erase(it);
  }
  for (const std::string& kid : o.revoke) {
    if (!find_key(known, kid))
      return std::unexpected("--revoke " + kid + ": no pinned or trusted key has this key id (a typo?)");
    // A head that revokes its own signer would still verify, and no later head could lift it.
    if (kid == head_kid)
      return std::unexpected("--revoke " + kid + ": the new channel head is signed by " + kid +
                             ", and a key cannot revoke itself; sign the head with another key that may revoke");
    if (std::find(plan.revoked.begin(), plan.revoked.end(), kid) == plan.revoked.end()) plan.revoked.push_back(kid);
  }
  const crypto::RuntimePubKey* signer = find_key(keys, head_kid);
  if (!plan.revoked.empty() && signer && !signer->may_revoke()) {
    const auto revoker = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.may_revoke(); });
    const std::string rec = revoker == keys.end() ? std::string("KID") : revoker->kid();
    return std::unexpected("the new channel head would declare revoked key ids (" + joined(plan.revoked) +
                           ") that take no effect in a head signed by " + head_kid +
                           ", which may not revoke; sign the head with the revocation key (--head-seed FILE "
                           "--head-kid " + rec + "), or lift them with --unrevoke KID");
  }

  if (current) {
    for (const auto& [key, value] : current->payload.items()) {
      static const std::vector<std::string> managed = {"schema_version", "channel",  "issued_at",
                                                       "expires_at",     "launcher", "revoked_kids"};
      if (std::find(managed.begin(), managed.end(), key) == managed.end()) plan.kept[key] = value;
    }
  }
  return plan;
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
          {"revoked", r.effective_revoked},
          {"declared_revoked", r.declared_revoked},
          {"deltas", deltas_json(r.deltas)}};
}

}  // namespace

std::expected<crypto::Ed25519SigningKey, std::string> load_signing_key(const fs::path& path, std::string_view option,
                                                                       const KeyCheck& check) {
  auto read = read_secret_file(path);
  if (!read) {
    // A system error stays the file's own; a refusal names the option too.
    if (read.error().starts_with("io error: ")) return std::unexpected(read.error());
    return std::unexpected(std::string(option) + " " + read.error());
  }
  const SecretFile& file = *read;
  if (file.problem) return std::unexpected(std::string(option) + " " + path.string() + ": " + *file.problem);
  // The library's decoding error is not passed on: it can quote a byte of the file.
  auto key = crypto::Ed25519SigningKey::from_seed_text(
      std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
  if (!key)
    return std::unexpected(std::string(option) + " " + path.string() +
                           ": not an Ed25519 seed (64 hex digits or 43 Base64 characters)");
  // A seed that is not the key the installer trusts for its key id would only
  // show later as "invalid signature".
  if (const crypto::RuntimePubKey* trusted = find_key(check.keys, check.kid);
      trusted && trusted->pubkey() != key->public_key()) {
    const auto own = std::find_if(check.keys.begin(), check.keys.end(),
                                  [&](const auto& k) { return k.pubkey() == key->public_key(); });
    return std::unexpected(std::string(option) + " " + path.string() + ": its public key " +
                           crypto::hex_encode(key->public_key()) + " is not the key trusted for " +
                           std::string(check.kid_option) + " " + check.kid + " (" + crypto::hex_encode(trusted->pubkey()) +
                           "); " +
                           (own == check.keys.end() ? std::string("no trusted key id has it")
                                                    : "it is the key of " + own->kid()));
  }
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
  if (o.level < 1 || o.level > kMaxZstdLevel)
    return std::unexpected("zstd level " + std::to_string(o.level) + " is not from 1 to " +
                           std::to_string(kMaxZstdLevel));
  if (o.trust.context.back() != 0x0A)
    return std::unexpected(std::string("the context string must end with a line feed"));
  if (o.expires_in <= 0) return std::unexpected(std::string("the head's lifetime must be positive"));

  // The keys the checking installer trusts, and every key id a revocation may name.
  std::vector<crypto::RuntimePubKey> pinned;
  KV_TRY(pinned, channel::load_pinned_keys());
  const std::vector<crypto::RuntimePubKey>& keys = o.trust.keys.empty() ? pinned : o.trust.keys;
  std::vector<crypto::RuntimePubKey> known = pinned;
  known.insert(known.end(), o.trust.keys.begin(), o.trust.keys.end());
  const std::string& head_kid = o.head_seed || o.head_key ? o.head_kid : o.kid;
  for (const std::string& kid : o.revoke)
    if (std::find(o.unrevoke.begin(), o.unrevoke.end(), kid) != o.unrevoke.end())
      return std::unexpected("key id " + kid + " is both revoked and unrevoked");
  // A key id the checking installer does not know is a typo until shown otherwise.
  for (const auto& [option, kid] : {std::pair<std::string_view, std::string_view>{"--kid", o.kid},
                                    std::pair<std::string_view, std::string_view>{"--head-kid", o.head_kid}}) {
    if ((option == "--head-kid" && !(o.head_seed || o.head_key)) || find_key(keys, kid)) continue;
    std::vector<std::string> ids;
    for (const auto& k : keys) ids.push_back(k.kid());
    return std::unexpected(std::string(option) + " " + std::string(kid) +
                           ": the checking installer trusts no key with this id (it trusts " + joined(ids) +
                           "); a typo?");
  }

  // Refusals that need nothing but the tree come first.
  PublishResult result;
  result.dry_run = o.dry_run;
  KV_TRY(HeadPlan plan, plan_head(o, keys, known, head_kid));
  result.previous_build = plan.previous_build;
  const std::string manifest_file = channel::manifest_path(static_cast<std::uint64_t>(o.build));

  KV_TRY(const auto release_key,
         open_signer(o.release_key, "--release-key", o.release_seed, "--release-seed", o.token,
                     {.keys = keys, .kid = o.kid, .kid_option = "--kid"}));
  std::optional<signer::Signer> head_key;
  if (o.head_seed || o.head_key) {
    KV_TRY(auto k, open_signer(o.head_key, "--head-key", o.head_seed.value_or(fs::path()), "--head-seed", o.token,
                               {.keys = keys, .kid = o.head_kid, .kid_option = "--head-kid"}));
    head_key.emplace(std::move(k));
  }
  const signer::Signer& head_signer = head_key ? *head_key : release_key;
  KV_TRY_VOID(check_token_key(release_key, "--release-key", o.kid, o.trust));
  if (head_key) {
    KV_TRY_VOID(check_token_key(*head_key, "--head-key", head_kid, o.trust));
  }

  // From here to the new head, one publish at a time: the head read under the
  // lock is the one the new head follows, so parallel publishes serialise. It
  // is taken before compressing, so that the order of builds is checked
  // again under it before that work, not after it.
  std::optional<TreeLock> lock;
  if (!o.dry_run) {
    KV_TRY(auto held, TreeLock::acquire(o.tree, o.lock_timeout, o.on_lock_wait));
    lock.emplace(std::move(held));
    KV_TRY(plan, plan_head(o, keys, known, head_kid));
    result.previous_build = plan.previous_build;
  }

  // Anything over the installer's caps could never be installed: refuse it here.
  KV_TRY(Bytes root, read_whole_file(o.root_launcher, channel::kRootLauncherCap), "--root-launcher: ");
  const std::string_view pinned_root =
      o.trust.root_launcher_sha256.empty() ? korvane::installer::deployment::kRootLauncherSha256
                                           : std::string_view(o.trust.root_launcher_sha256);
  if (const std::string root_sha = crypto::sha256_hex(root); root_sha != pinned_root)
    return std::unexpected("--root-launcher " + o.root_launcher.string() + ": its SHA-256 " + root_sha +
                           " is not the pinned root launcher's digest " + std::string(pinned_root) +
                           ", so no installer of this deployment would accept it (--root-launcher-sha256 checks "
                           "against another)");
  // The blob's limit is known from the start: a launcher that cannot fit it
  // is refused as soon as that shows, not after compressing all of it.
  const auto over_limit = [](const std::string& how) {
    return std::unexpected("the launcher blob would be over the installer's " + std::to_string(channel::kBlobCap) +
                           "-byte limit (" + how + "); a larger blob cannot be installed");
  };
  std::error_code size_ec;
  const std::uint64_t launcher_size = fs::file_size(o.launcher, size_ec);
  std::string raw_sha256;
  std::uint64_t raw_size = 0;
  Bytes blob;
  if (o.compression == "zstd") {
    KV_TRY(Compressed c,
           compress_file_zstd(o.launcher, {.level = o.level, .max_output = channel::kBlobCap, .progress = o.progress}),
           "--launcher: ");
    if (c.over_limit)
      return over_limit("zstd level " + std::to_string(o.level) + " passed it after " +
                                          std::to_string(c.consumed) + " of the launcher's " +
                                          std::to_string(c.input_size) + " bytes");
    blob = std::move(c.frame);
    raw_size = c.input_size;
    auto digest = crypto::sha256_file(o.launcher);
    if (!digest) return std::unexpected(digest.error().display());
    raw_sha256 = *digest;
  } else {
    if (!size_ec && launcher_size > channel::kBlobCap)
      return over_limit("uncompressed, the launcher's " + std::to_string(launcher_size) + " bytes");
    KV_TRY(blob, read_whole_file(o.launcher, channel::kBlobCap), "--launcher: ");
    raw_size = blob.size();
    raw_sha256 = crypto::sha256_hex(blob);
  }

  const std::string blob_sha256 = crypto::sha256_hex(blob);
  const std::string blob_file = channel::blob_path(blob_sha256);
  // Deltas from the bytes the tree serves now (under the lock: what the
  // installers in the field were given).
  DeltaPlan delta_plan;
  if (o.deltas > 0) {
    TreeSource current(o.tree);
    KV_TRY(delta_plan, plan_deltas(current, list_builds(o.tree), o.build, o.deltas, o.launcher, raw_sha256,
                                   blob.size(), o.level));
  }
  std::vector<MadeDelta>& deltas = delta_plan.deltas;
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
  for (MadeDelta& d : deltas)
    manifest["deltas"].push_back({{"from_raw_sha256", d.entry.from_raw_sha256},
                                  {"blob_sha256", d.entry.blob_sha256},
                                  {"blob_size", d.entry.blob_size},
                                  {"compression", d.entry.compression}});
  KV_TRY(const std::string manifest_payload, dump(manifest, -1));
  KV_TRY(const std::string manifest_doc, sign_document(release_key, o.kid, manifest_payload, o.trust.context));

  nlohmann::ordered_json launcher_target = {{"build_number", o.build},
                                            {"manifest_sha256", crypto::sha256_hex(as_bytes(manifest_doc))}};
  if (plan.min_required_build != 0) launcher_target["min_required_build"] = plan.min_required_build;
  nlohmann::ordered_json head = {
      {"schema_version", 1},
      {"channel", "release"},
      {"issued_at", now},
      {"expires_at", now + o.expires_in},
      {"launcher", std::move(launcher_target)},
      {"revoked_kids", plan.revoked},
  };
  for (const auto& [key, value] : plan.kept.items()) head[key] = value;
  KV_TRY(const std::string head_payload, dump(head, -1));
  KV_TRY(const std::string head_doc, sign_document(head_signer, head_kid, head_payload, o.trust.context));
  if (manifest_doc.size() > channel::kManifestCap || head_doc.size() > channel::kChannelCap)
    return std::unexpected("a signed document is over the installer's " + std::to_string(channel::kChannelCap) +
                           "-byte limit");

  // The staged tree is checked as the installer would fetch it before any
  // file of it is served.
  StagedSource staged(o.tree);
  staged.stage(blob_file, std::move(blob));
  std::vector<std::string> delta_files;
  for (MadeDelta& d : deltas) {
    delta_files.push_back(channel::blob_path(d.entry.blob_sha256));
    staged.stage(delta_files.back(), std::move(d.blob));
  }
  staged.stage(std::string(channel::kRootLauncherPath), std::move(root));
  staged.stage(manifest_file, Bytes(manifest_doc.begin(), manifest_doc.end()));
  staged.stage(std::string(channel::kChannelPath), Bytes(head_doc.begin(), head_doc.end()));
  // Every delta is applied to its base as staged, as an installer applies it.
  KV_TRY(result.release, verify_source(staged, std::nullopt, o.trust, now, [&](std::string_view raw) -> const DeltaBase* {
           for (const DeltaBase& b : delta_plan.bases)
             if (b.raw_sha256 == raw) return &b;
           return nullptr;
         }));
  if (o.dry_run) return result;

  // Order matters to a server reading the tree meanwhile: everything the new
  // head points at is complete before the head itself is replaced.
  for (const std::string& path : delta_files)
    KV_TRY_VOID(write_atomically(in_tree(o.tree, path), staged.files().find(path)->second));
  for (const std::string_view path :
       {std::string_view(blob_file), channel::kRootLauncherPath, std::string_view(manifest_file), channel::kChannelPath}) {
    KV_TRY_VOID(write_atomically(in_tree(o.tree, path), staged.files().find(path)->second));
  }
  return result;
}

std::expected<VerifyResult, std::string> verify_tree(const fs::path& tree, std::optional<std::int32_t> build,
                                                     const Trust& trust) {
  TreeSource source(tree);
  TreeBases bases(source, list_builds(tree));
  return verify_source(source, build, trust, trust.now ? trust.now : unix_now(),
                       [&](std::string_view raw) { return bases.find(raw); });
}

std::expected<VerifyResult, std::string> verify_url(const std::string& base_url, std::optional<std::int32_t> build,
                                                    const Trust& trust) {
  channel::HttpsReleaseSource source(base_url);
  return verify_source(source, build, trust, trust.now ? trust.now : unix_now());
}

namespace {
std::string revocations_text(const VerifyResult& r) {
  std::string text = "revoked: " + joined(r.effective_revoked);
  if (r.declared_revoked != r.effective_revoked)
    text += " (declared: " + joined(r.declared_revoked) + "; not in effect, the head's key may not revoke)";
  return text;
}
}  // namespace

std::string summary(const VerifyResult& r) {
  return "ok: launcher build " + std::to_string(r.build) + " (" + std::to_string(r.raw_size) + " bytes, sha256 " +
         r.raw_sha256 + ", " + r.compression + "), head signed by " + r.head_kid + ", manifest signed by " +
         r.manifest_kid + ", " + revocations_text(r) + deltas_text(r.deltas);
}

std::string summary_json(const VerifyResult& r) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "verify"}};
  j.update(release_json(r));
  return json_line(j);
}

std::string summary(const PublishResult& r, const fs::path& tree) {
  const std::string what = "build " + std::to_string(r.release.build) + " into " + tree.string() + " (manifest " +
                           r.release.manifest_sha256 + ", blob " + r.release.blob_sha256 + "), " +
                           revocations_text(r.release) + deltas_text(r.release.deltas);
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

namespace korvane::publisher {
namespace {

// The builds whose manifests the tree holds ("{n}.json"), newest first.
std::vector<std::int32_t> list_builds(const fs::path& tree) {
  std::vector<std::int32_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(in_tree(tree, "/manifests/launcher/release"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string digits = name.substr(0, name.size() - 5);
    std::int32_t n = 0;
    auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (err != std::errc{} || p != digits.data() + digits.size() || n < 1 || digits.front() == '0') continue;
    out.push_back(n);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::vector<crypto::RuntimePubKey> trusted_keys(const Trust& trust) {
  if (!trust.keys.empty()) return trust.keys;
  auto pinned = channel::load_pinned_keys();
  return pinned ? std::move(*pinned) : std::vector<crypto::RuntimePubKey>{};
}

// An envelope's payload as a T without its signature, and the signature's verdict.
template <class T>
std::expected<std::pair<T, std::string>, std::string> read_signed(const Bytes& doc, const Trust& trust,
                                                                  const std::vector<crypto::RuntimePubKey>& keys,
                                                                  const std::vector<std::string>& revoked,
                                                                  std::string& kid) {
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(doc));
  if (!env) return std::unexpected(env.error().display());
  kid = env->kid;
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return std::unexpected(payload.error().display());
  auto value = dto::from_json<T>(std::span<const std::uint8_t>(*payload));
  if (!value) return std::unexpected(value.error().display());
  auto v = crypto::verify_envelope_signature(*env, keys, revoked, trust.context);
  return std::pair<T, std::string>{std::move(*value), v ? std::string("ok") : v.error().display()};
}

using BlobProbe = std::function<std::optional<std::uint64_t>(const std::string& resource)>;

std::expected<TreeStatus, std::string> status_of(channel::ReleaseSource& source, const Trust& trust,
                                                 std::vector<std::int32_t> builds, const BlobProbe& blob_size) {
  const auto keys = trusted_keys(trust);
  TreeStatus st;
  std::vector<std::string> revoked;
  if (auto doc = source.get(channel::kChannelPath, channel::kChannelCap); !doc) {
    st.head_error = doc.error();
    st.missing.emplace_back(channel::kChannelPath);
  } else {
    HeadStatus h;
    auto head = read_signed<dto::ChannelHead>(*doc, trust, keys, {}, h.kid);
    if (!head) {
      st.head_error = head.error();
    } else {
      const dto::ChannelHead& v = head->first;
      h.signature = head->second;
      h.issued_at = v.issued_at;
      h.expires_at = v.expires_at;
      h.expired = head_expired(v.expires_at, trust.now ? trust.now : unix_now());
      if (v.launcher && v.launcher->build_number > 0) {
        h.launcher_build = v.launcher->build_number;
        h.min_required_build = v.launcher->min_required_build;
      }
      h.client = v.client;
      h.declared_revoked = v.revoked_kids;
      const crypto::RuntimePubKey* signer = find_key(keys, h.kid);
      if (h.signature == "ok" && signer && signer->may_revoke()) h.effective_revoked = v.revoked_kids;
      revoked = h.effective_revoked;
      if (h.launcher_build && std::find(builds.begin(), builds.end(), *h.launcher_build) == builds.end()) {
        builds.push_back(*h.launcher_build);
        std::sort(builds.rbegin(), builds.rend());
      }
      st.head = std::move(h);
    }
  }

  for (const std::int32_t n : builds) {
    BuildStatus b;
    b.build = n;
    b.head = st.head && st.head->launcher_build == n;
    b.manifest = channel::manifest_path(static_cast<std::uint64_t>(n));
    auto doc = source.get(b.manifest, channel::kManifestCap);
    if (!doc) {
      b.error = doc.error();
      st.missing.push_back(b.manifest);
      st.builds.push_back(std::move(b));
      continue;
    }
    b.manifest_size = doc->size();
    auto m = read_signed<dto::ArtifactManifest>(*doc, trust, keys, revoked, b.kid);
    if (!m) {
      b.error = m.error();
      st.builds.push_back(std::move(b));
      continue;
    }
    const dto::ArtifactManifest& v = m->first;
    b.signature = m->second;
    if (v.build_number != n) b.signature = "names build " + std::to_string(v.build_number);
    b.version = v.version;
    b.published_at = v.published_at;
    b.compression = v.binary.compression;
    b.raw_size = v.binary.raw_size;
    b.blob = channel::blob_path(v.binary.blob_sha256);
    b.blob_size = v.binary.blob_size;
    // A text that is no digest names no file: not looked up (it could be any path).
    if (!is_digest_text(v.binary.blob_sha256)) {
      b.blob_error = "names no blob (its blob_sha256 is no SHA-256 digest text)";
    } else {
      b.blob_found = blob_size(b.blob);
      if (!b.blob_found) st.missing.push_back(b.blob);
    }
    for (const dto::DeltaEntry& d : v.deltas) {
      BuildStatus::Delta bd{channel::blob_path(d.blob_sha256), d.from_raw_sha256, d.blob_size, std::nullopt};
      if (is_digest_text(d.blob_sha256)) bd.blob_found = blob_size(bd.blob);
      if (!bd.blob_found) st.missing.push_back(bd.blob);
      b.deltas.push_back(std::move(bd));
    }
    st.builds.push_back(std::move(b));
  }
  return st;
}

std::string utc_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_seconds)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return out;
}

}  // namespace

std::expected<TreeStatus, std::string> status_tree(const fs::path& tree, const Trust& trust) {
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return std::unexpected(tree.string() + ": not a release tree (no such folder)");
  TreeSource source(tree);
  KV_TRY(TreeStatus st, status_of(source, trust, list_builds(tree), [&](const std::string& resource) {
           const auto file = tree_file_inside(tree, resource, kBlobFolder);
           std::error_code e;
           const auto size = file ? fs::file_size(*file, e) : 0;
           return !file || e ? std::nullopt : std::optional<std::uint64_t>(size);
         }));
  // Blobs that no manifest names, and temporary files a failed write left.
  std::vector<std::string> named;
  for (const auto& b : st.builds) {
    if (!b.blob.empty()) named.push_back(b.blob);
    for (const auto& d : b.deltas)
      if (d.blob_found) named.push_back(d.blob);
  }
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string resource = "/" + fs::relative(it->path(), tree, ec).generic_string();
    const std::string name = it->path().filename().string();
    const bool temporary = name.starts_with(".") && name.find(".tmp-") != std::string::npos;
    const bool blob = resource.starts_with("/v1/blobs/");
    if (temporary || (blob && std::find(named.begin(), named.end(), resource) == named.end()))
      st.unreferenced.push_back(resource);
  }
  std::sort(st.unreferenced.begin(), st.unreferenced.end());
  return st;
}

std::expected<TreeStatus, std::string> status_url(const std::string& base_url, const Trust& trust) {
  channel::HttpsReleaseSource source(base_url);
  return status_of(source, trust, {}, [&](const std::string& resource) -> std::optional<std::uint64_t> {
    auto blob = source.get(resource, channel::kBlobCap);
    if (!blob) return std::nullopt;
    return blob->size();
  });
}

std::string status_text(const TreeStatus& s) {
  std::string out;
  if (s.head) {
    const HeadStatus& h = *s.head;
    out += "head: launcher build " + (h.launcher_build ? std::to_string(*h.launcher_build) : std::string("none"));
    if (h.min_required_build != 0) out += " (min_required_build " + std::to_string(h.min_required_build) + ")";
    out += ", signed by " + h.kid + " (signature " + h.signature + "), issued " + utc_text(h.issued_at) +
           (h.expired ? ", EXPIRED " : ", expires ") + utc_text(h.expires_at) + "\n";
    out += "  revoked: declared " + joined(h.declared_revoked) + ", in effect " + joined(h.effective_revoked) + "\n";
    out += "  client: " +
           (h.client ? "build " + std::to_string(h.client->build_number) + " (manifest " + h.client->manifest_sha256 +
                           ")"
                     : std::string("none")) +
           "\n";
  } else {
    out += "head: " + s.head_error + "\n";
  }
  out += "builds: " + std::to_string(s.builds.size()) + "\n";
  for (const auto& b : s.builds) {
    out += "  " + std::to_string(b.build) + (b.head ? " (head)" : "") + ": ";
    if (!b.error.empty()) {
      out += b.manifest + ": " + b.error + "\n";
      continue;
    }
    out += b.version + ", published " + utc_text(b.published_at) + ", manifest " +
           std::to_string(b.manifest_size) + " bytes signed by " + b.kid + " (signature " + b.signature + "), blob " +
           b.blob + " " + std::to_string(b.blob_size) + " bytes " + b.compression + " of " +
           std::to_string(b.raw_size) + " raw" +
           (!b.blob_error.empty()            ? ", " + b.blob_error
            : !b.blob_found                  ? ", MISSING"
            : *b.blob_found != b.blob_size ? ", stored with " + std::to_string(*b.blob_found) + " bytes"
                                           : std::string()) +
           "\n";
    for (const auto& d : b.deltas)
      out += "    delta from " + d.from_raw_sha256 + ": " + d.blob + " " + std::to_string(d.blob_size) + " bytes" +
             (!d.blob_found                    ? ", MISSING"
              : *d.blob_found != d.blob_size ? ", stored with " + std::to_string(*d.blob_found) + " bytes"
                                             : std::string()) +
             "\n";
  }
  out += "missing: " + joined(s.missing) + "\n";
  out += "unreferenced: " + joined(s.unreferenced);
  return out;
}

std::string status_json(const TreeStatus& s) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "status"}};
  if (s.head) {
    const HeadStatus& h = *s.head;
    j["head"] = {{"kid", h.kid},
                 {"signature", h.signature},
                 {"issued_at", h.issued_at},
                 {"expires_at", h.expires_at},
                 {"expired", h.expired},
                 {"launcher_build", h.launcher_build ? nlohmann::ordered_json(*h.launcher_build) : nullptr},
                 {"min_required_build", h.min_required_build},
                 {"client", h.client ? nlohmann::ordered_json{{"build_number", h.client->build_number},
                                                               {"manifest_sha256", h.client->manifest_sha256}}
                                     : nlohmann::ordered_json(nullptr)},
                 {"declared_revoked", h.declared_revoked},
                 {"revoked", h.effective_revoked}};
  } else {
    j["head"] = nullptr;
    j["head_error"] = s.head_error;
  }
  j["builds"] = nlohmann::ordered_json::array();
  for (const auto& b : s.builds) {
    nlohmann::ordered_json e = {{"build", b.build}, {"head", b.head}, {"manifest", b.manifest}};
    if (!b.error.empty()) {
      e["error"] = b.error;
    } else {
      e.update({{"manifest_size", b.manifest_size},
                {"kid", b.kid},
                {"signature", b.signature},
                {"version", b.version},
                {"published_at", b.published_at},
                {"compression", b.compression},
                {"raw_size", b.raw_size},
                {"blob", b.blob},
                {"blob_size", b.blob_size},
                {"blob_present", b.blob_found.has_value()}});
      if (!b.blob_error.empty()) e["blob_error"] = b.blob_error;
      if (!b.deltas.empty()) {
        e["deltas"] = nlohmann::ordered_json::array();
        for (const auto& d : b.deltas)
          e["deltas"].push_back({{"blob", d.blob},
                                 {"from_raw_sha256", d.from_raw_sha256},
                                 {"blob_size", d.blob_size},
                                 {"blob_present", d.blob_found.has_value()}});
      }
    }
    j["builds"].push_back(std::move(e));
  }
  j["missing"] = s.missing;
  j["unreferenced"] = s.unreferenced;
  return json_line(j);
}

std::expected<std::vector<BuildVerdict>, std::string> verify_tree_all(const fs::path& tree, const Trust& trust) {
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return std::unexpected(tree.string() + ": not a release tree (no such folder)");
  std::vector<BuildVerdict> out;
  auto builds = list_builds(tree);
  if (builds.empty()) return std::unexpected(tree.string() + ": the tree holds no launcher manifest");
  for (const std::int32_t n : builds) out.push_back({n, verify_tree(tree, n, trust)});
  return out;
}

std::expected<PruneResult, std::string> prune(const PruneOptions& o) {
  if (o.keep < 1) return std::unexpected(std::string("prune keeps at least one build"));
  std::error_code ec;
  if (!fs::is_directory(o.tree, ec)) return std::unexpected(o.tree.string() + ": not a release tree (no such folder)");
  std::optional<TreeLock> lock;
  if (!o.dry_run) {
    KV_TRY(auto held, TreeLock::acquire(o.tree, o.lock_timeout, o.on_lock_wait));
    lock.emplace(std::move(held));
  }
  // The head's build stays whatever its age; a head that cannot be read names nothing sure.
  std::optional<std::int32_t> head_build;
  if (auto current = read_current_head(o.tree); !current) {
    return std::unexpected(current.error().substr(0, current.error().find(", so this publish")) +
                           "; prune needs to know which build it names");
  } else if (*current && (*current)->head.launcher) {
    head_build = (*current)->head.launcher->build_number;
  }
  PruneResult r;
  r.dry_run = o.dry_run;
  const auto keys = trusted_keys(o.trust);
  std::vector<std::string> kept_blobs, pruned_blobs;
  const auto builds = list_builds(o.tree);
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const std::int32_t n = builds[i];
    const std::string manifest = channel::manifest_path(static_cast<std::uint64_t>(n));
    KV_TRY(const dto::ArtifactManifest m, read_prunable_manifest(o.tree, manifest, keys, o.trust.context));
    const std::vector<std::string> blobs = manifest_blobs(m);  // the full blob and its deltas
    if (static_cast<std::int32_t>(i) < o.keep || head_build == n) {
      r.kept_builds.push_back(n);
      kept_blobs.insert(kept_blobs.end(), blobs.begin(), blobs.end());
    } else {
      r.removed_builds.push_back(n);
      r.removed_files.push_back(manifest);
      pruned_blobs.insert(pruned_blobs.end(), blobs.begin(), blobs.end());
    }
  }
  for (const auto& blob : pruned_blobs)
    if (std::find(kept_blobs.begin(), kept_blobs.end(), blob) == kept_blobs.end() &&
        std::find(r.removed_files.begin(), r.removed_files.end(), blob) == r.removed_files.end())
      r.removed_files.push_back(blob);
  // Manifests go first: a reader never finds a manifest without its blob.
  for (const auto& f : r.removed_files) {
    const auto inside = tree_file_inside(o.tree, f, f.starts_with(kBlobFolder) ? kBlobFolder : kManifestFolder);
    if (!inside) continue;  // checked above; a link swapped in since is not followed out
    const fs::path p = *inside;
    const auto size = fs::file_size(p, ec);
    if (ec) continue;  // a blob already missing
    r.removed_bytes += size;
    if (o.dry_run) continue;
    if (!fs::remove(p, ec) && ec) return std::unexpected("io error: " + p.string() + ": " + ec.message());
    if (f.starts_with("/v1/blobs/sha256/")) fs::remove(p.parent_path(), ec);  // only if no other blob is in it
  }
  return r;
}

std::string summary(const PruneResult& r) {
  auto builds = [](const std::vector<std::int32_t>& v) {
    std::vector<std::string> t;
    for (auto n : v) t.push_back(std::to_string(n));
    return joined(t);
  };
  const std::string what = "builds " + builds(r.removed_builds) + " (" + std::to_string(r.removed_files.size()) +
                           " files, " + std::to_string(r.removed_bytes) + " bytes: " + joined(r.removed_files) +
                           "); kept builds " + builds(r.kept_builds);
  return (r.dry_run ? "dry run: would prune " : "pruned ") + what;
}

std::string summary_json(const PruneResult& r) {
  return json_line({{"ok", true},
                    {"command", "prune"},
                    {"dry_run", r.dry_run},
                    {"removed_builds", r.removed_builds},
                    {"kept_builds", r.kept_builds},
                    {"removed_files", r.removed_files},
                    {"removed_bytes", r.removed_bytes}});
}

}  // namespace korvane::publisher
