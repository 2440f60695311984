// SPDX-License-Identifier: Apache-2.0
// status: what a tree or a server holds, read as it is, as text or JSON.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>

#include "publisher_internal.hpp"
#include "tree_guard.hpp"

namespace korvane::publisher {
using namespace internal;
namespace {

// An envelope's payload as a T without its signature, and the signature's verdict.
template <class T>
std::expected<std::pair<T, std::string>, std::string> read_signed(const Bytes& doc, const Trust& trust,
                                                                  const std::vector<crypto::RuntimePubKey>& keys,
                                                                  const std::vector<std::string>& revoked,
                                                                  std::string& kid) {
  // Only a document that cannot be decoded or parsed is an error here. One with a bad signature
  // still yields its value, with the reason as the second element, so status can show what is
  // stored along with what is wrong with it. Callers must look at that text before they rely on
  // the value.
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(doc));
  if (!env) return std::unexpected(env.error().display());
  // Set before the payload is decoded, so a caller knows the key id even when the rest fails.
  kid = env->kid;
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return std::unexpected(payload.error().display());
  auto value = dto::from_json<T>(std::span<const std::uint8_t>(*payload));
  if (!value) return std::unexpected(value.error().display());
  // The verdict "ok" is a fixed word: status_of compares against it before it lets a head revoke
  // keys.
  auto v = crypto::verify_envelope_signature(*env, keys, revoked, trust.context);
  return std::pair<T, std::string>{std::move(*value), v ? std::string("ok") : v.error().display()};
}

using BlobProbe = std::function<std::optional<std::uint64_t>(const std::string& resource)>;

// The shared part of status_tree and status_url, which differ in the builds they pass and in how a
// blob's size is found. The head is read first because it supplies the revoked keys and perhaps
// one more build for the manifest loop. Failures are recorded in the returned status instead of
// ending the run, so one bad document does not hide the others.
std::expected<TreeStatus, std::string> status_of(channel::ReleaseSource& source, const Trust& trust,
                                                 std::vector<std::int32_t> builds, const BlobProbe& blob_size) {
  const auto keys = trusted_keys(trust);
  TreeStatus st;
  std::vector<std::string> revoked;
  // Any failed read counts as missing, with the source's own message kept as the error.
  if (auto doc = source.get(channel::kChannelPath, channel::kChannelCap); !doc) {
    st.head_error = doc.error();
    st.missing.emplace_back(channel::kChannelPath);
  } else {
    HeadStatus h;
    // Read with no revocations, as the list of revoked keys comes out of this very document.
    auto head = read_signed<dto::ChannelHead>(*doc, trust, keys, {}, h.kid);
    if (!head) {
      st.head_error = head.error();
    } else {
      const dto::ChannelHead& v = head->first;
      h.signature = head->second;
      h.issued_at = v.issued_at;
      h.expires_at = v.expires_at;
      // A `trust.now` of zero means the system clock; any other value fixes the time that expiry
      // is judged by.
      h.expired = head_expired(v.expires_at, trust.now ? trust.now : unix_now());
      // A build number of zero or less is treated as no launcher, so `launcher_build` stays empty
      // and no manifest is looked up for it.
      if (v.launcher && v.launcher->build_number > 0) {
        h.launcher_build = v.launcher->build_number;
        h.min_required_build = v.launcher->min_required_build;
      }
      h.client = v.client;
      h.declared_revoked = v.revoked_kids;
      const crypto::RuntimePubKey* signer = find_key(keys, h.kid);
      // A revocation list takes effect only if the head's signature holds and its signer is a key
      // that may revoke. Otherwise the list is shown as declared, and the manifests below are
      // judged without it.
      if (h.signature == "ok" && signer && signer->may_revoke()) h.effective_revoked = v.revoked_kids;
      revoked = h.effective_revoked;
      // The head may name a build that is not in the list: with {131, 129} and a head at 130 the
      // list becomes {131, 130, 129}. For a server the list starts empty, so this is the only
      // build examined. Reverse iterators make the sort run from newest to oldest.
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
    // An empty `launcher_build` compares unequal to every number, so no build is marked when the
    // head names none.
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
    // Uses the revocations in effect, so a manifest signed by a revoked key is still listed, with
    // the refusal as its signature text.
    auto m = read_signed<dto::ArtifactManifest>(*doc, trust, keys, revoked, b.kid);
    if (!m) {
      b.error = m.error();
      st.builds.push_back(std::move(b));
      continue;
    }
    const dto::ArtifactManifest& v = m->first;
    b.signature = m->second;
    // Replaces the verdict even when the signature is good. A valid manifest for build 4 stored
    // under build 5 would otherwise read as "ok"; it reads "names build 4" instead.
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
      // Holds the size actually stored, while `blob_size` is the one the manifest states. Both are
      // kept so that status_text can report a difference.
      b.blob_found = blob_size(b.blob);
      if (!b.blob_found) st.missing.push_back(b.blob);
    }
    for (const dto::DeltaEntry& d : v.deltas) {
      BuildStatus::Delta bd{channel::blob_path(d.blob_sha256), d.from_raw_sha256, d.blob_size, std::nullopt};
      // A delta has no error text of its own: one whose text is no digest is not looked up, stays
      // without a size and is listed as missing.
      if (is_digest_text(d.blob_sha256)) bd.blob_found = blob_size(bd.blob);
      if (!bd.blob_found) st.missing.push_back(bd.blob);
      b.deltas.push_back(std::move(bd));
    }
    st.builds.push_back(std::move(b));
  }
  return st;
}

}  // namespace

std::expected<TreeStatus, std::string> status_tree(const fs::path& tree, const Trust& trust) {
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) return std::unexpected(tree.string() + ": not a release tree (no such folder)");
  TreeSource source(tree);
  // The probe gives no size both when the resource resolves outside the blob folder and when the
  // file's size cannot be read, for example because it is absent. Either way the blob is reported
  // as missing.
  KV_TRY(TreeStatus st, status_of(source, trust, list_builds(tree), [&](const std::string& resource) {
           const auto file = tree_file_inside(tree, resource, kBlobFolder);
           std::error_code e;
           const auto size = file ? fs::file_size(*file, e) : 0;
           return !file || e ? std::nullopt : std::optional<std::uint64_t>(size);
         }));
  // Blobs that no manifest names, and temporary files a failed write left.
  std::vector<std::string> named;
  // A build whose manifest could not be read has an empty `blob` and no deltas, so its blobs
  // appear as unreferenced below unless another build names them. That makes the list a report on
  // what was readable, not a list of files to delete.
  for (const auto& b : st.builds) {
    if (!b.blob.empty()) named.push_back(b.blob);
    for (const auto& d : b.deltas)
      if (d.blob_found) named.push_back(d.blob);
  }
  // An error in opening or advancing ends the walk, and the entries gathered so far are kept.
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // The generic form uses forward slashes on every platform, which the comparison with the
    // resource names in `named` needs.
    const std::string resource = "/" + fs::relative(it->path(), tree, ec).generic_string();
    const std::string name = it->path().filename().string();
    const bool temporary = name.starts_with(".") && name.find(".tmp-") != std::string::npos;
    const bool blob = resource.starts_with("/v1/blobs/");
    // Temporary files are listed wherever they lie in the tree, such as ".x.tmp-1"; other files
    // only under the blobs, so manifests and the head never appear here.
    if (temporary || (blob && std::find(named.begin(), named.end(), resource) == named.end()))
      st.unreferenced.push_back(resource);
  }
  std::sort(st.unreferenced.begin(), st.unreferenced.end());
  return st;
}

std::expected<TreeStatus, std::string> status_url(const std::string& base_url, const Trust& trust) {
  channel::HttpsReleaseSource source(base_url);
  // No build list is passed, so only the build named by the head is examined, and `unreferenced`
  // stays empty. The size is learned by fetching the whole blob, which makes this as costly as
  // downloading it.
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
    // Such an entry has none of the manifest's fields filled in, so it is cut short after the
    // error.
    if (!b.error.empty()) {
      out += b.manifest + ": " + b.error + "\n";
      continue;
    }
    // The order of the cases at the end matters. A blob with an error text was never looked up and
    // has no size either, so testing for absence first would print MISSING and lose the reason.
    // The stored size is dereferenced only after absence is ruled out.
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
  // "ok" says that a status could be produced, not that the tree is sound: missing files and bad
  // signatures leave it true.
  nlohmann::ordered_json j = {{"ok", true}, {"command", "status"}};
  if (s.head) {
    const HeadStatus& h = *s.head;
    // "revoked" carries the keys in effect and "declared_revoked" what the head lists. An absent
    // launcher or client is written as null, so the keys of this object are the same for every
    // readable head.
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
    // An entry with "error" has only build, head and manifest beside it; readers must test for it
    // before using the other keys.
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
      // Optional keys: "blob_error" and "deltas" are left out when there is nothing to tell.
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

}  // namespace korvane::publisher
