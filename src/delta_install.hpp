// SPDX-License-Identifier: Apache-2.0
// The network install over an existing installation: when the manifest
// offers a delta from the active launcher's build, that delta is fetched in
// place of the full blob, and every failure on that path falls back to the
// full blob, once, as if no delta had been offered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <korvane_proto/dto/release.hpp>

#include "download.hpp"
#include "release_channel.hpp"

namespace korvane::installer {

// The active build and digest that "state.json" under `dir` records, when
// it can be read (nullopt otherwise: no delta is tried).
struct ActiveLauncher {
  std::uint64_t build = 0;
  std::string sha256;
};
[[nodiscard]] std::optional<ActiveLauncher> read_active_launcher(const std::filesystem::path& dir);

// The raw launcher `manifest` describes, rebuilt from a delta over the
// install in `dir`: only when the active launcher file hashes to the state's
// active_sha256 and the manifest offers a "zstd-patch" delta from that digest.
// The one delta is fetched from `source` (capped at its stated size) and
// applied with every digest check. nullopt: no delta applies or any step
// failed (nothing is reported; the caller fetches the full blob). Reads files
// under `dir`, writes nothing. Memory: the delta and the result; the base is
// mapped, never resident whole (update::DeltaBase).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> raw_from_delta(ReleaseSource& source,
                                                                      const std::filesystem::path& dir,
                                                                      const korvane_proto::dto::ArtifactManifest& manifest);

// download_verified_payload over the install in `dir`: the same requests,
// checks and messages, except that a delta that applies (raw_from_delta)
// takes the place of the full blob. A fresh install, a tree without deltas
// and a failed delta send what download_verified_payload sends (after the
// delta's own request, when there was one); only the full path's failures
// are ever returned.
[[nodiscard]] std::expected<VerifiedPayload, std::string> download_verified_payload_over(
    const std::filesystem::path& dir, std::optional<std::uint64_t> requested_build);

}  // namespace korvane::installer
