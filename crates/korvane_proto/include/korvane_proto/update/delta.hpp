// SPDX-License-Identifier: Apache-2.0
// Binary deltas between launcher builds: a zstd frame compressed with the
// base build's executable as its prefix (zstd --patch-from), named by an
// ArtifactManifest's `deltas`. For an updater that already holds the base.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/error.hpp>
#include <korvane_proto/win_sec/mapped_file.hpp>

namespace korvane_proto::update {

// The one delta format this library applies (DeltaEntry::compression).
inline constexpr std::string_view kDeltaCompression = "zstd-patch";
// A delta blob is held whole, under the same cap as a full launcher blob.
inline constexpr std::uint64_t kDeltaBlobCap = 67108864;  // 64 MiB
// The decoder's window is at most the base rounded up to a power of two
// (2^10 at least), and a base of more than 2^30 bytes (1 GiB) is refused.
[[nodiscard]] unsigned delta_window_log(std::uint64_t base_size);

// The build a delta is applied to, with its SHA-256 taken once, up front.
// Move-only. Thread-safe to read from several threads at once.
class DeltaBase {
 public:
  // The file at `path`, mapped read-only (win_sec::MappedFile: a regular
  // file; Windows keeps others from changing it meanwhile) and hashed a
  // piece at a time, each piece let go once hashed, so that the base never
  // has to be resident whole; decoding lets go of it the same way. Failure:
  // the MappedFile's ProtoError.
  [[nodiscard]] static std::expected<DeltaBase, ProtoError> open_file(const std::filesystem::path& path);
  // Bytes already in memory, hashed now; referenced, not copied: they must
  // outlive the DeltaBase.
  [[nodiscard]] static DeltaBase in_memory(std::span<const std::uint8_t> bytes);

  // SHA-256 of the bytes when they were hashed, as 64 lower-case hex digits.
  [[nodiscard]] const std::string& sha256() const noexcept { return sha256_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  // Lets a mapped file's pages go (MappedFile::release); no effect in memory.
  void release_pages() const noexcept { file_.release(0, bytes_.size()); }

 private:
  DeltaBase() = default;

  win_sec::MappedFile file_;
  std::span<const std::uint8_t> bytes_;
  std::string sha256_;
};

// The executable `target` describes, rebuilt from `base` and the delta blob
// `delta_blob` that `delta` names. Checked in this order, each failure
// ProtoError::InvalidFormat with the text in quotes:
//   delta.compression is "zstd-patch"        "unsupported delta compression: {value}"
//   base.sha256() is delta.from_raw_sha256   "delta base SHA-256 mismatch"
//   the blob is at most kDeltaBlobCap bytes  "delta blob over the 67108864-byte limit"
//   its size is delta.blob_size              "delta blob size mismatch"
//   its SHA-256 is delta.blob_sha256         "delta blob SHA-256 mismatch"
//   one zstd frame, window within the base, content no larger than
//   target.raw_size, decoded to exactly target.raw_size bytes
//                                            "delta decode failed: {reason}"
//   SHA-256 of the result is target.raw_sha256  "delta result SHA-256 mismatch"
// Digests compare as exact text (lower-case hex). A base file that changed
// after it was hashed cannot pass the last check, so it is not hashed again.
// Memory: the output (target.raw_size bytes, allocated once; "delta decode
// failed: out of memory" when it cannot be) and the decoder's fixed state;
// the base is referenced, never copied, and a mapped base's pages are let go
// every 256 KiB of output. Nothing is returned that failed a check.
// Thread-safe (no shared state).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> apply_verified_delta(
    const DeltaBase& base, std::span<const std::uint8_t> delta_blob, const dto::DeltaEntry& delta,
    const dto::BinaryEntry& target);

// The same with the base in memory (DeltaBase::in_memory).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> apply_verified_delta(
    std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta_blob, const dto::DeltaEntry& delta,
    const dto::BinaryEntry& target);

}  // namespace korvane_proto::update
