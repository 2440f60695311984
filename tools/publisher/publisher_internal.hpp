// SPDX-License-Identifier: Apache-2.0
// What publish, verify, status and prune share: a release tree on disk read
// as a source of documents, its builds and current head, and the texts of
// their reports. Internal to the publisher library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvane_proto/crypto/keys.hpp>
#include <korvane_proto/dto/release.hpp>

#include "head_expiry.hpp"
#include "publisher.hpp"
#include "release_channel.hpp"
#include "tree_files.hpp"

namespace korvane::publisher::internal {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
namespace channel = korvane::installer;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s);

fs::path in_tree(const fs::path& tree, std::string_view resource);

// The builds whose manifests the tree holds ("{n}.json"), newest first.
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

// The installer's clock and its texts of a time.
inline std::int64_t unix_now() { return channel::unix_seconds_now(); }
using channel::utc_text;

// A head is valid before its expires_at second, not at it.
bool head_expired(std::int64_t expires_at, std::int64_t now);

// The installer's checks (the one routine it uses itself), then the
// publisher's own: the sizes the manifest states and the head's manifest_sha256.
std::expected<VerifyResult, std::string> verify_source(channel::ReleaseSource& source,
                                                       std::optional<std::int32_t> requested, const Trust& trust,
                                                       std::int64_t now, const BaseLookup& delta_bases = {});

// The tree's current channel head, as written (nullopt: none). Only read, not
// verified: this guards against mistakes of the publisher, and the head may be
// signed by a retired key.
struct CurrentHead {
  std::string kid;                 // of its envelope
  dto::ChannelHead head;           // the members the installer reads
  nlohmann::ordered_json payload;  // every member, in its order
};

std::expected<std::optional<CurrentHead>, std::string> read_current_head(const fs::path& tree);

std::string joined(const std::vector<std::string>& items, std::string_view none = "none");

const crypto::RuntimePubKey* find_key(std::span<const crypto::RuntimePubKey> keys, std::string_view kid);

std::vector<crypto::RuntimePubKey> trusted_keys(const Trust& trust);

std::string json_line(const nlohmann::ordered_json& j);

nlohmann::ordered_json release_json(const VerifyResult& r);

std::string revocations_text(const VerifyResult& r);

}  // namespace korvane::publisher::internal
