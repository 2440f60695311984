// SPDX-License-Identifier: Apache-2.0
#include "tree_guard.hpp"

#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/dto/json_reader.hpp>

#include "release_channel.hpp"
#include "tree_files.hpp"

namespace korvane::publisher {

namespace fs = std::filesystem;

// Decides which files of a release tree a tool may act on. A resource such as
// "/manifests/launcher/release/5.json" becomes a path only once it has been resolved and compared
// with the folder it claims to be in. Reading a manifest passes that gate first, then a capped
// read, the signature check and the parse of the verified payload. The first step that fails ends
// it with a message naming the file. Nothing here keeps state or deletes.
bool is_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<fs::path> tree_file_inside(const fs::path& tree, std::string_view resource, std::string_view folder) {
  // The size test comes before the index, and the required '/' keeps "/v1/blobs/sha256x/aa" out of
  // "/v1/blobs/sha256".
  if (!resource.starts_with(folder) || resource.size() <= folder.size() || resource[folder.size()] != '/')
    return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(tree, ec);
  if (ec) return std::nullopt;
  // The leading slash is dropped because joining an absolute path would replace `tree` instead of
  // extending it.
  const fs::path file = tree / resource.substr(1);
  const fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  // Inside the folder as the tree spells it, not where a link to it points.
  const fs::path rel = resolved.lexically_relative(base / folder.substr(1));
  // "/v1/blobs/sha256/../../../outside/victim.txt" gives "../../../outside/victim.txt" and is
  // refused; "." would be the folder itself.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  return file;
}

std::expected<korvane_proto::dto::ArtifactManifest, std::string> read_prunable_manifest(
    const fs::path& tree, std::string_view resource, std::span<const korvane_proto::crypto::RuntimePubKey> keys,
    std::span<const std::uint8_t> context) {
  namespace dto = korvane_proto::dto;
  const fs::path file = tree / resource.substr(1);
  auto refused = [&](const std::string& why) {
    return std::unexpected(file.string() + " " + why + "; nothing was removed");
  };
  if (!tree_file_inside(tree, resource, kManifestFolder)) return refused("resolves outside the tree's manifests");
  auto doc = read_whole_file(file, korvane::installer::kManifestCap);
  if (!doc) return refused("cannot be read (" + doc.error() + "), so the blobs it needs are not known");
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(*doc));
  if (!env) return refused("cannot be read (" + env.error().display() + "), so the blobs it needs are not known");
  auto verified = korvane_proto::crypto::verify_envelope_signature(*env, keys, {}, context);
  if (!verified)
    return refused("does not verify (" + verified.error().display() +
                   "): its blob is not known to be the release's; check it with verify, or give --trust");
  // Parsed from the payload that verification returned, so the fields used are the signed ones.
  auto m = dto::from_json<dto::ArtifactManifest>(std::span<const std::uint8_t>(verified->payload));
  if (!m) return refused("cannot be read (" + m.error().display() + "), so the blobs it needs are not known");
  if (!is_digest_text(m->binary.blob_sha256)) return refused("names a blob that is no SHA-256 digest text");
  return std::move(*m);
}

}  // namespace korvane::publisher
