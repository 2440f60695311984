#include "publisher.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  r.declared_revoked = head.revoked_kids;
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
          {"declared_revoked", r.declared_revoked}};
}

}  // namespace

std::expected<crypto::Ed25519SigningKey, std::string> load_signing_key(const fs::path& path, std::string_view option,
                                                                       const KeyCheck& check) {
  KV_TRY(const SecretFile file, read_secret_file(path));
  if (file.readable_by_others) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
    return std::unexpected(std::string(option) + " " + path.string() + ": the seed file can be read by its group or "
                           "others (mode " + mode + "); make it private with chmod 600 " + path.string());
  }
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

std::expected<PublishResult, std::string> publish(const PublishOptions& o) {
  if (o.build < 1) return std::unexpected(std::string("the build number must be at least 1"));
  if (o.kid.empty()) return std::unexpected(std::string("the manifest key id is empty"));
  if (o.head_seed && o.head_kid.empty()) return std::unexpected(std::string("the head key id is empty"));
  if (o.compression != "zstd" && o.compression != "none")
    return std::unexpected("unsupported compression '" + o.compression + "' (zstd or none)");
  if (o.level < 1 || o.level > kMaxZstdLevel)
    return std::unexpected("zstd level " + std::to_string(o.level) + " is not from 1 to " +
                           std::to_string(kMaxZstdLevel));
  if (o.trust.context.back() != 0x0A)
    return std::unexpected(std::string("the context string must end with a line feed"));

  // The keys the checking installer trusts, and every key id a revocation may name.
  std::vector<crypto::RuntimePubKey> pinned;
  KV_TRY(pinned, channel::load_pinned_keys());
  const std::vector<crypto::RuntimePubKey>& keys = o.trust.keys.empty() ? pinned : o.trust.keys;
  std::vector<crypto::RuntimePubKey> known = pinned;
  known.insert(known.end(), o.trust.keys.begin(), o.trust.keys.end());
  const std::string& head_kid = o.head_seed ? o.head_kid : o.kid;
  for (const std::string& kid : o.revoke)
    if (std::find(o.unrevoke.begin(), o.unrevoke.end(), kid) != o.unrevoke.end())
      return std::unexpected("key id " + kid + " is both revoked and unrevoked");

  // Refusals that need nothing but the tree come first.
  PublishResult result;
  result.dry_run = o.dry_run;
  KV_TRY(HeadPlan plan, plan_head(o, keys, known, head_kid));
  result.previous_build = plan.previous_build;
  const std::string manifest_file = channel::manifest_path(static_cast<std::uint64_t>(o.build));

  KV_TRY(const auto release_key,
         load_signing_key(o.release_seed, "--release-seed", {.keys = keys, .kid = o.kid, .kid_option = "--kid"}));
  std::optional<crypto::Ed25519SigningKey> head_key;
  if (o.head_seed) {
    KV_TRY(auto k, load_signing_key(*o.head_seed, "--head-seed",
                                    {.keys = keys, .kid = o.head_kid, .kid_option = "--head-kid"}));
    head_key.emplace(std::move(k));
  }
  const crypto::Ed25519SigningKey& head_signer = head_key ? *head_key : release_key;

  // Anything over the installer's caps could never be installed: refuse it here.
  KV_TRY(Bytes root, read_whole_file(o.root_launcher, channel::kRootLauncherCap));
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
    KV_TRY(Compressed c, compress_file_zstd(o.launcher, {.level = o.level, .max_output = channel::kBlobCap,
                                                         .progress = o.progress}));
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
    KV_TRY(blob, read_whole_file(o.launcher, channel::kBlobCap));
    raw_size = blob.size();
    raw_sha256 = crypto::sha256_hex(blob);
  }

  // From here to the new head, one publish at a time: the head read under the
  // lock is the one the new head follows, so parallel publishes serialise.
  std::optional<TreeLock> lock;
  if (!o.dry_run) {
    KV_TRY(auto held, TreeLock::acquire(o.tree, o.lock_timeout, o.on_lock_wait));
    lock.emplace(std::move(held));
    KV_TRY(plan, plan_head(o, keys, known, head_kid));
    result.previous_build = plan.previous_build;
  }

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
  nlohmann::ordered_json launcher_target = {{"build_number", o.build},
                                            {"manifest_sha256", crypto::sha256_hex(as_bytes(manifest_doc))}};
  if (plan.min_required_build != 0) launcher_target["min_required_build"] = plan.min_required_build;
  nlohmann::ordered_json head = {
      {"schema_version", 1},
      {"channel", "release"},
      {"issued_at", now},
      {"expires_at", now + kHeadLifetime},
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
         r.manifest_kid + ", " + revocations_text(r);
}

std::string summary_json(const VerifyResult& r) {
  nlohmann::ordered_json j = {{"ok", true}, {"command", "verify"}};
  j.update(release_json(r));
  return json_line(j);
}

std::string summary(const PublishResult& r, const fs::path& tree) {
  const std::string what = "build " + std::to_string(r.release.build) + " into " + tree.string() + " (manifest " +
                           r.release.manifest_sha256 + ", blob " + r.release.blob_sha256 + "), " +
                           revocations_text(r.release);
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
