// SPDX-License-Identifier: Apache-2.0
// What push sends: the tree's release files, hashed, and every build of them
// verified as the installer would fetch it, before anything is sent.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/result.hpp>

#include "push_internal.hpp"
#include "tree_guard.hpp"
#include "release_channel.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {
namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace channel = korvane::installer;
namespace dto = korvane_proto::dto;

// A decimal build number as manifest_path writes it (no sign, no leading zero).
std::optional<std::uint64_t> manifest_build(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  // A name that is just ".json" leaves an empty string here, which from_chars rejects.
  name.remove_suffix(5);
  std::uint64_t b = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), b);
  // The number must use up the whole name and fit the std::int32_t that PlannedObject::build
  // holds. Comparing with manifest_path then rejects other spellings of the same number:
  // "007.json" parses as 7, but the path for 7 ends in "7.json", so it is no manifest. Each build
  // therefore has one accepted file name.
  if (ec != std::errc{} || end != name.data() + name.size() || b < 1 || b > 2147483647u ||
      channel::manifest_path(b) != "/manifests/launcher/release/" + std::string(name) + ".json")
    return std::nullopt;
  return b;
}

}  // namespace

namespace push_detail {

bool is_header_text(std::string_view s) {
  // Control characters fail, CR and LF among them, which would end the header line early. Bytes
  // from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::expected<HeadFacts, std::string> read_head_facts(std::span<const std::uint8_t> doc) {
  // Three layers are unpacked in turn: the JSON envelope, its base64 payload, and the head JSON
  // inside that. The envelope's signature is not looked at, and the first layer that cannot be
  // read ends with its own message.
  auto env = dto::from_json<dto::SignedEnvelope>(doc);
  if (!env) return std::unexpected(env.error().display());
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return std::unexpected(payload.error().display());
  auto head = dto::from_json<dto::ChannelHead>(std::span<const std::uint8_t>(*payload));
  if (!head) return std::unexpected(head.error().display());
  HeadFacts f;
  // A head without a launcher, or with a build number of zero or less, is still a success with
  // `build` unset; callers must tell that apart from an unreadable head.
  if (head->launcher && head->launcher->build_number > 0) f.build = head->launcher->build_number;
  f.revoked = head->revoked_kids;
  return f;
}

// The full blob and every delta the build's check went through.
std::vector<std::string> blobs_named(const VerifyResult& build) {
  std::vector<std::string> out{build.blob_sha256};
  // The digest is what follows the last slash of the delta's path; without a slash, npos + 1 wraps
  // to 0 and the whole string is taken.
  for (const DeltaCheck& d : build.deltas) out.push_back(d.blob.substr(d.blob.rfind('/') + 1));
  return out;
}

std::expected<VerifiedPlan, std::string> verified_plan(const fs::path& tree, std::string_view short_cache_control,
                                                       const Trust& trust) {
  // The leading slash has to go: appending an absolute path to `tree` would replace it on POSIX.
  const fs::path head_file = tree / channel::kChannelPath.substr(1);
  // The head as it was when checked: a publish into the tree meanwhile would
  // name files the plan does not hold.
  KV_TRY(const auto head_before, read_whole_file(head_file, channel::kChannelCap), "the tree would be refused: ");
  VerifiedPlan out;
  // Without a build number this checks the build the head names, whose result becomes the release
  // reported for the push.
  auto verified = verify_tree(tree, std::nullopt, trust);
  if (!verified) return std::unexpected("the tree would be refused, nothing was pushed: " + verified.error());
  out.release = *verified;
  KV_TRY(std::vector<PlannedObject> plan, plan_push(tree, short_cache_control));
  // plan_push succeeds only with the head as its last entry, so back() is valid and is the head.
  // Its digest must match the bytes read before verification, or the checks and the plan may
  // describe different releases.
  if (plan.back().sha256 != crypto::sha256_hex(head_before))
    return std::unexpected(std::string("the tree changed while the push was being prepared (a publish?); nothing "
                                       "was pushed, push again"));
  // Every build is sent, so every build must verify: a store serves what it holds.
  std::set<std::string> named;
  bool head_manifest = false;
  for (const PlannedObject& p : plan) {
    if (p.kind != ObjectKind::Manifest) continue;
    // The head's build was verified above, so its result is used again; each other build is
    // verified here.
    auto v = p.build == out.release.build ? std::expected<VerifyResult, std::string>(out.release)
                                          : verify_tree(tree, p.build, trust);
    if (!v)
      return std::unexpected("the tree would be refused, nothing was pushed: build " + std::to_string(p.build) +
                             " (" + p.path + ") does not verify: " + v.error() +
                             " (prune it, or publish it again with --replace)");
    // Verification and planning read the manifest separately; equal digests tie the verified
    // result to the bytes that will be sent.
    if (v->manifest_sha256 != p.sha256)
      return std::unexpected(std::string("the tree changed while the push was being prepared (a publish?); "
                                         "nothing was pushed, push again"));
    head_manifest = head_manifest || p.build == out.release.build;
    for (const std::string& digest : blobs_named(*v)) named.insert(digest);
  }
  // Without this, a head could go up that names a build whose manifest is not in the plan.
  if (!head_manifest)
    return std::unexpected(std::string("the tree changed while the push was being prepared (a publish?); nothing "
                                       "was pushed, push again"));
  // Blobs no verified build names are not part of the release (a prune leaves none).
  std::erase_if(plan, [&](const PlannedObject& p) {
    // Only blobs can be dropped here; manifests, the root launcher and the head stay, in their
    // order.
    return p.kind == ObjectKind::Blob && !named.contains(p.path.substr(p.path.rfind('/') + 1));
  });
  // The opposite check: each digest a manifest names needs a planned blob. One can be lacking, for
  // instance, when the file is a symlink, which plan_push passes over.
  for (const std::string& digest : named) {
    const bool planned = std::any_of(plan.begin(), plan.end(), [&](const PlannedObject& p) {
      return p.kind == ObjectKind::Blob && p.path.ends_with(digest);
    });
    if (!planned)
      return std::unexpected("the tree would be refused, nothing was pushed: blob " + channel::blob_path(digest) +
                             " is named by a manifest but missing");
  }
  out.objects = std::move(plan);
  return out;
}

}  // namespace push_detail

std::expected<std::vector<PlannedObject>, std::string> plan_push(const fs::path& tree,
                                                                 std::string_view short_cache_control) {
  // Files are gathered in groups because the walk's order is unspecified. The map sorts manifests
  // by number, so build 9 comes before build 10, where sorting by path would put "10.json" first.
  std::vector<PlannedObject> blobs, manifests, fixed;
  std::map<std::uint64_t, PlannedObject> by_build;
  std::error_code ec;
  fs::recursive_directory_iterator it(tree, ec), end;
  if (ec) return std::unexpected(tree.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(tree.string() + ": " + ec.message());
    // is_regular_file follows links, so a link to a regular file needs the second test to be left
    // out.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string rel = it->path().lexically_relative(tree).generic_string();
    // The channel's path constants start with a slash, so the relative path gets one for
    // comparing.
    const std::string resource = "/" + rel;
    PlannedObject o;
    o.path = rel;
    o.cache_control = std::string(kImmutableCacheControl);
    // Set only for a manifest, and used after hashing to choose the group.
    std::optional<std::uint64_t> build;
    if (resource == channel::kChannelPath) {
      o.kind = ObjectKind::Head;
      o.cache_control = std::string(short_cache_control);
      o.content_type = "application/json";
    } else if (resource == channel::kRootLauncherPath) {
      o.kind = ObjectKind::RootLauncher;
      o.cache_control = std::string(short_cache_control);
      o.content_type = "application/vnd.microsoft.portable-executable";
    } else if (rel.starts_with("manifests/launcher/release/") && rel.find('/', 27) == std::string::npos &&
               (build = manifest_build(std::string_view(rel).substr(27)))) {
      // 27 is the length of "manifests/launcher/release/", so "manifests/launcher/release/42.json"
      // leaves "42.json" to parse; files in deeper directories do not count as manifests.
      o.kind = ObjectKind::Manifest;
      o.content_type = "application/json";
    } else if (rel.starts_with("v1/blobs/sha256/") && is_lower_hex(it->path().filename().string(), 64) &&
               channel::blob_path(it->path().filename().string()) == resource) {
      o.kind = ObjectKind::Blob;
      // Never a Content-Encoding: the installer checks the stored bytes as they are.
      o.content_type = "application/octet-stream";
    } else {
      // Leaving before the hashing means an unreadable file of the operator's cannot fail the push
      // here.
      continue;  // not a release file
    }
    auto digest = crypto::sha256_file(it->path());
    if (!digest) return std::unexpected(it->path().string() + ": " + digest.error().display());
    o.sha256 = *digest;
    KV_TRY(o.md5, file_md5_hex(it->path()));
    o.size = it->file_size(ec);
    if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
    if (o.kind == ObjectKind::Blob && o.sha256 != it->path().filename().string())
      return std::unexpected(it->path().string() + ": its content does not match the digest of its name (sha256 " +
                             o.sha256 + ")");
    if (build) {
      // The cast loses nothing, since manifest_build accepts only 1 to 2147483647.
      o.build = static_cast<std::int32_t>(*build);
      by_build.emplace(*build, std::move(o));
    } else if (o.kind == ObjectKind::Blob) {
      blobs.push_back(std::move(o));
    } else {
      fixed.push_back(std::move(o));
    }
  }
  std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // This relies on the declared order of ObjectKind, where RootLauncher comes before Head.
  std::sort(fixed.begin(), fixed.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
  // Each fixed path can match at most one file, so two entries mean both are present.
  if (fixed.size() != 2 || fixed[0].kind != ObjectKind::RootLauncher || fixed[1].kind != ObjectKind::Head)
    return std::unexpected(tree.string() + ": not a release tree (it needs download/KorvaneLauncher.exe and "
                           "channels/release.json)");
  std::vector<PlannedObject> out = std::move(blobs);
  out.push_back(std::move(fixed[0]));
  for (auto& [b, o] : by_build) out.push_back(std::move(o));
  // The head must stay last: verified_plan reads it with back(), and the upload follows this
  // order.
  out.push_back(std::move(fixed[1]));
  return out;
}

}  // namespace korvane::publisher
