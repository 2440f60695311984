// SPDX-License-Identifier: Apache-2.0
#include "delta_install.hpp"

#include <algorithm>
#include <tuple>

#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/update/delta.hpp>

#include "state.hpp"
#include "win32/file_io.hpp"

namespace korvane::installer {
namespace {

namespace fs = std::filesystem;
namespace dto = korvane_proto::dto;

// The two members of "state.json" a delta depends on; everything else is
// skipped, and anything unexpected means no delta.
struct StateLauncher {
  std::uint64_t active_build = 0;
  std::string active_sha256;
};
struct StateDoc {
  std::optional<StateLauncher> launcher;
};

// The state file is small; anything larger is not one this installer wrote.
constexpr std::uint64_t kStateReadCap = 1u << 20;

}  // namespace
}  // namespace korvane::installer

namespace korvane_proto::dto {
template <>
struct JsonRecord<korvane::installer::StateLauncher> {
  static constexpr std::string_view name = "StateLauncher";
  static constexpr auto fields = std::tuple{
      field::required("active_build", &korvane::installer::StateLauncher::active_build),
      field::required("active_sha256", &korvane::installer::StateLauncher::active_sha256),
  };
};
template <>
struct JsonRecord<korvane::installer::StateDoc> {
  static constexpr std::string_view name = "StateDoc";
  static constexpr auto fields = std::tuple{field::optional("launcher", &korvane::installer::StateDoc::launcher)};
};
}  // namespace korvane_proto::dto

namespace korvane::installer {

std::optional<ActiveLauncher> read_active_launcher(const fs::path& dir) {
  const fs::path path = dir / kStateFileName;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kStateReadCap) return std::nullopt;
  auto text = win32::read_file_bytes(path);
  if (!text) return std::nullopt;
  auto doc = dto::from_json<StateDoc>(std::span<const std::uint8_t>(*text));
  if (!doc || !doc->launcher || doc->launcher->active_build == 0) return std::nullopt;
  return ActiveLauncher{doc->launcher->active_build, std::move(doc->launcher->active_sha256)};
}

std::optional<std::vector<std::uint8_t>> raw_from_delta(ReleaseSource& source, const fs::path& dir,
                                                        const dto::ArtifactManifest& manifest) {
  namespace update = korvane_proto::update;
  if (manifest.deltas.empty()) return std::nullopt;
  const auto active = read_active_launcher(dir);
  if (!active) return std::nullopt;
  const auto delta = std::find_if(manifest.deltas.begin(), manifest.deltas.end(), [&](const dto::DeltaEntry& d) {
    return d.compression == update::kDeltaCompression && d.from_raw_sha256 == active->sha256;
  });
  if (delta == manifest.deltas.end() || delta->blob_size > update::kDeltaBlobCap) return std::nullopt;

  const fs::path base_path = dir / versioned_relative(active->build);
  // Mapped and hashed in pieces: the base is not held in memory beside the
  // result it is decoded into.
  auto base = update::DeltaBase::open_file(base_path);
  // The file must still be what the state file says was installed.
  if (!base || base->sha256() != active->sha256) return std::nullopt;

  auto blob = source.get(blob_path(delta->blob_sha256), delta->blob_size);
  if (!blob) return std::nullopt;
  auto raw = update::apply_verified_delta(*base, *blob, *delta, manifest.binary);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

std::expected<VerifiedPayload, std::string> download_verified_payload_over(
    const fs::path& dir, std::optional<std::uint64_t> requested_build) {
  return download_verified_payload(requested_build, [&](ReleaseSource& source, const dto::ArtifactManifest& m) {
    return raw_from_delta(source, dir, m);
  });
}

}  // namespace korvane::installer
