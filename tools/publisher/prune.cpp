// SPDX-License-Identifier: Apache-2.0
// prune: the builds older than the newest few removed, with the blobs only
// they name, under the tree's lock.
#include <algorithm>
#include <nlohmann/json.hpp>

#include <korvane_proto/result.hpp>

#include "publisher_internal.hpp"
#include "tree_guard.hpp"

namespace korvane::publisher {
using namespace internal;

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
