// SPDX-License-Identifier: Apache-2.0
#include "download.hpp"

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/result.hpp>

#include "head_expiry.hpp"

namespace korvane::installer {

// Ties the channel's fetch functions to the deployment's base URL, pinned digest and pinned keys,
// and passes on the message of the first step that fails. The two downloads share no state, since
// each opens its own source.
std::string sha256_hex(std::span<const std::uint8_t> data) { return korvane_proto::crypto::sha256_hex(data); }

std::expected<std::vector<std::uint8_t>, std::string> download_root_launcher() {
  HttpsReleaseSource server{std::string(deployment::kDownloadBaseUrl)};
  return fetch_root_launcher(server, deployment::kRootLauncherSha256);
}

std::expected<VerifiedPayload, std::string> download_verified_payload(std::optional<std::uint64_t> requested_build,
                                                                      const RawShortcut& shortcut) {
  KV_TRY(const auto keys, load_pinned_keys());
  HttpsReleaseSource server{std::string(deployment::kDownloadBaseUrl)};
  KV_TRY(VerifiedRelease release, fetch_verified_release(server, keys, requested_build,
                                                         korvane_proto::deployment::kEnvelopeContext, shortcut));
  // The head is at hand only once the whole release has been fetched, so an expired one is refused
  // after the download but before any bytes reach the caller.
  if (deployment::kEnforceHeadExpiry) {
    KV_TRY_VOID(check_head_expiry(release.head.value.expires_at, unix_seconds_now(), deployment::kHeadExpirySkewSeconds));
  }
  // The build is taken from the release because requested_build may be empty.
  return VerifiedPayload{std::move(release.raw), release.build, std::move(release.raw_sha256)};
}

}  // namespace korvane::installer
