// SPDX-License-Identifier: Apache-2.0
// Release-channel records: the signed envelope and the documents it carries.
// Read-only (the publishing side writes them); read with dto::from_json<T>.
// Digest texts are carried exactly as received: no length or case check here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <korvane_proto/dto/json_reader.hpp>

namespace korvane_proto::dto {

// The whole content of a channel or manifest document.
struct SignedEnvelope {
  std::uint32_t schema_version = 0;  // only 1 verifies
  std::string kid;                   // key identifier, compared byte for byte
  std::string payload_b64;           // payload (a JSON document), URL-safe Base64, no padding
  std::string sig_b64;               // 64-byte Ed25519 signature, same Base64 form
};

// One artifact's entry in a ChannelHead.
struct ChannelTarget {
  std::int32_t build_number = 0;
  std::string manifest_sha256;
  std::int32_t min_required_build = 0;  // absent -> 0
};

// Payload of the channel document.
struct ChannelHead {
  std::uint32_t schema_version = 0;
  std::string channel;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<ChannelTarget> launcher;  // absent or null -> none
  std::optional<ChannelTarget> client;    // absent or null -> none
  std::vector<std::string> revoked_kids;  // absent -> empty; takes effect only per the signer's right
};

// The executable of an ArtifactManifest.
struct BinaryEntry {
  std::string filename;
  std::string raw_sha256;   // of the executable as installed
  std::uint64_t raw_size = 0;
  std::string blob_sha256;  // of the stored blob; also names it on the download server
  std::uint64_t blob_size = 0;
  std::string compression;  // "zstd", "none", ...
};

// Reference to an assets index blob.
struct AssetsIndexRef {
  std::string assets_id;
  std::string raw_sha256;
  std::uint64_t raw_size = 0;
  std::string blob_sha256;
  std::uint64_t blob_size = 0;
  std::string compression;
};

// A patch from an earlier build's executable to this one (`deltas` of an
// ArtifactManifest): a blob on the download server like the full one.
struct DeltaEntry {
  std::string from_raw_sha256;  // of the base executable the patch applies to
  std::string blob_sha256;      // of the delta blob; also names it on the download server
  std::uint64_t blob_size = 0;
  std::string compression;      // "zstd-patch"; other values are for other readers
};

// Payload of a per-build manifest document.
struct ArtifactManifest {
  std::uint32_t schema_version = 0;
  std::string artifact;
  std::string channel;
  std::string os;
  std::string arch;
  std::string version;
  std::int32_t build_number = 0;
  std::int32_t min_launcher_build = 0;  // absent -> 0
  std::int32_t min_client_build = 0;    // absent -> 0
  std::int64_t published_at = 0;
  BinaryEntry binary;
  std::optional<AssetsIndexRef> assets;   // absent or null -> none
  std::vector<std::string> revoked_kids;  // absent -> empty; carried, not acted on
  // Absent -> empty. Optional metadata that must never cost the full
  // download: a value that is not a list of DeltaEntry reads as empty, and
  // entries that are not DeltaEntry records are dropped.
  std::vector<DeltaEntry> deltas;
};

// One file of an assets index (JSON keys as the member names).
struct AssetFileEntry {
  std::string path;            // required: relative path, '/'-separated
  std::string sha256;          // required: digest text of the file
  std::uint64_t size = 0;      // required: size in bytes
  bool executable = false;     // absent -> false
};

// The assets index an AssetsIndexRef points at (JSON keys as the member names).
struct AssetsIndex {
  std::uint32_t schema_version = 0;   // required
  std::string assets_id;              // required
  std::vector<AssetFileEntry> files;  // absent -> empty
};

template <>
struct JsonRecord<SignedEnvelope> {
  static constexpr std::string_view name = "SignedEnvelope";
  static constexpr auto fields = std::tuple{
      field::required("schema_version", &SignedEnvelope::schema_version),
      field::required("kid", &SignedEnvelope::kid),
      field::required("payload_b64", &SignedEnvelope::payload_b64),
      field::required("sig_b64", &SignedEnvelope::sig_b64),
  };
};

template <>
struct JsonRecord<ChannelTarget> {
  static constexpr std::string_view name = "ChannelTarget";
  static constexpr auto fields = std::tuple{
      field::required("build_number", &ChannelTarget::build_number),
      field::required("manifest_sha256", &ChannelTarget::manifest_sha256),
      field::defaulted("min_required_build", &ChannelTarget::min_required_build),
  };
};

template <>
struct JsonRecord<ChannelHead> {
  static constexpr std::string_view name = "ChannelHead";
  static constexpr auto fields = std::tuple{
      field::required("schema_version", &ChannelHead::schema_version),
      field::required("channel", &ChannelHead::channel),
      field::required("issued_at", &ChannelHead::issued_at),
      field::required("expires_at", &ChannelHead::expires_at),
      field::optional("launcher", &ChannelHead::launcher),
      field::optional("client", &ChannelHead::client),
      field::defaulted("revoked_kids", &ChannelHead::revoked_kids),
  };
};

template <>
struct JsonRecord<BinaryEntry> {
  static constexpr std::string_view name = "BinaryEntry";
  static constexpr auto fields = std::tuple{
      field::required("filename", &BinaryEntry::filename),
      field::required("raw_sha256", &BinaryEntry::raw_sha256),
      field::required("raw_size", &BinaryEntry::raw_size),
      field::required("blob_sha256", &BinaryEntry::blob_sha256),
      field::required("blob_size", &BinaryEntry::blob_size),
      field::required("compression", &BinaryEntry::compression),
  };
};

template <>
struct JsonRecord<AssetsIndexRef> {
  static constexpr std::string_view name = "AssetsIndexRef";
  static constexpr auto fields = std::tuple{
      field::required("assets_id", &AssetsIndexRef::assets_id),
      field::required("raw_sha256", &AssetsIndexRef::raw_sha256),
      field::required("raw_size", &AssetsIndexRef::raw_size),
      field::required("blob_sha256", &AssetsIndexRef::blob_sha256),
      field::required("blob_size", &AssetsIndexRef::blob_size),
      field::required("compression", &AssetsIndexRef::compression),
  };
};

template <>
struct JsonRecord<DeltaEntry> {
  static constexpr std::string_view name = "DeltaEntry";
  static constexpr auto fields = std::tuple{
      field::required("from_raw_sha256", &DeltaEntry::from_raw_sha256),
      field::required("blob_sha256", &DeltaEntry::blob_sha256),
      field::required("blob_size", &DeltaEntry::blob_size),
      field::required("compression", &DeltaEntry::compression),
  };
};

// The lenient reading of ArtifactManifest::deltas (see there). Faults of the
// JSON text itself still fail the document.
template <>
struct JsonValueReader<std::vector<DeltaEntry>> {
  [[nodiscard]] static std::expected<std::vector<DeltaEntry>, JsonError> read(JsonReader& r);
};

template <>
struct JsonRecord<ArtifactManifest> {
  static constexpr std::string_view name = "ArtifactManifest";
  static constexpr auto fields = std::tuple{
      field::required("schema_version", &ArtifactManifest::schema_version),
      field::required("artifact", &ArtifactManifest::artifact),
      field::required("channel", &ArtifactManifest::channel),
      field::required("os", &ArtifactManifest::os),
      field::required("arch", &ArtifactManifest::arch),
      field::required("version", &ArtifactManifest::version),
      field::required("build_number", &ArtifactManifest::build_number),
      field::defaulted("min_launcher_build", &ArtifactManifest::min_launcher_build),
      field::defaulted("min_client_build", &ArtifactManifest::min_client_build),
      field::required("published_at", &ArtifactManifest::published_at),
      field::required("binary", &ArtifactManifest::binary),
      field::optional("assets", &ArtifactManifest::assets),
      field::defaulted("revoked_kids", &ArtifactManifest::revoked_kids),
      field::defaulted("deltas", &ArtifactManifest::deltas),
  };
};

template <>
struct JsonRecord<AssetFileEntry> {
  static constexpr std::string_view name = "AssetFileEntry";
  static constexpr auto fields = std::tuple{
      field::required("path", &AssetFileEntry::path),
      field::required("sha256", &AssetFileEntry::sha256),
      field::required("size", &AssetFileEntry::size),
      field::defaulted("executable", &AssetFileEntry::executable),
  };
};

template <>
struct JsonRecord<AssetsIndex> {
  static constexpr std::string_view name = "AssetsIndex";
  static constexpr auto fields = std::tuple{
      field::required("schema_version", &AssetsIndex::schema_version),
      field::required("assets_id", &AssetsIndex::assets_id),
      field::defaulted("files", &AssetsIndex::files),
  };
};

}  // namespace korvane_proto::dto
