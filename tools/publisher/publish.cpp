// SPDX-License-Identifier: Apache-2.0
// publish: the new build's manifest and head, planned from the head the tree
// holds, staged and checked as the installer would fetch them, then written.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/result.hpp>

#include "publisher_internal.hpp"
#include "tree_guard.hpp"

namespace korvane::publisher {
using namespace internal;
namespace {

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

}  // namespace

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
  KV_TRY(result.release, verify_source(staged, std::nullopt, o.trust, now, [&](std::string_view raw) -> const PublishedBase* {
           for (const PublishedBase& b : delta_plan.bases)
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
