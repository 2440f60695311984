// SPDX-License-Identifier: Apache-2.0
// The verified download of both launcher executables from the release channel.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "release_channel.hpp"

namespace korvane::installer {

// SHA-256 of `data` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> data);

// The root launcher, accepted only if its digest equals the pinned one.
// Failure: one message naming the failed step. Writes nothing to disk.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download_root_launcher();

struct VerifiedPayload {
  std::vector<std::uint8_t> raw;  // the versioned launcher, decompressed and digest-checked
  std::uint64_t build = 0;
  std::string raw_sha256;  // sha256_hex(raw), as checked against the manifest
};

// The versioned launcher through the signed release channel: head, build
// choice (`requested_build` or the head's launcher target), signed manifest
// with the head's effective revocations, metadata check, blob and both digests;
// with the deployment setting KORVANE_ENFORCE_HEAD_EXPIRY, also the head's
// expires_at (check_head_expiry). `shortcut` (if any) may supply the raw
// launcher in place of the full blob (fetch_verified_release). Failure: one
// message naming the failed step. Writes nothing to disk.
[[nodiscard]] std::expected<VerifiedPayload, std::string> download_verified_payload(
    std::optional<std::uint64_t> requested_build, const RawShortcut& shortcut = {});

}  // namespace korvane::installer
