// SPDX-License-Identifier: Apache-2.0
// Binary deltas between launcher builds: a zstd frame compressed with the
// base build's executable as its prefix (zstd --patch-from), named by an
// ArtifactManifest's `deltas`. For an updater that already holds the base.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <korvane_proto/dto/release.hpp>
#include <korvane_proto/error.hpp>

namespace korvane_proto::update {

// The one delta format this library applies (DeltaEntry::compression).
inline constexpr std::string_view kDeltaCompression = "zstd-patch";
// A delta blob is held whole, under the same cap as a full launcher blob.
inline constexpr std::uint64_t kDeltaBlobCap = 67108864;  // 64 MiB
// The decoder's window is at most the base rounded up to a power of two
// (2^10 at least), and a base of 2^31 bytes or more is refused.
[[nodiscard]] unsigned delta_window_log(std::uint64_t base_size);

// The executable `target` describes, rebuilt from `base` and the delta blob
// `delta_blob` that `delta` names. Checked in this order, each failure
// ProtoError::InvalidFormat with the text in quotes:
//   delta.compression is "zstd-patch"        "unsupported delta compression: {value}"
//   SHA-256 of base is delta.from_raw_sha256 "delta base SHA-256 mismatch"
//   the blob is at most kDeltaBlobCap bytes  "delta blob over the 67108864-byte limit"
//   its size is delta.blob_size              "delta blob size mismatch"
//   its SHA-256 is delta.blob_sha256         "delta blob SHA-256 mismatch"
//   one zstd frame, window within the base, content no larger than
//   target.raw_size, decoded to exactly target.raw_size bytes
//                                            "delta decode failed: {reason}"
//   SHA-256 of the result is target.raw_sha256  "delta result SHA-256 mismatch"
// Digests compare as exact text (lower-case hex). Memory: the output
// (target.raw_size bytes, allocated once; "delta decode failed: out of
// memory" when it cannot be) and the decoder's fixed state; the base is
// referenced, never copied. Nothing is returned that failed a check.
// Thread-safe (no shared state).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ProtoError> apply_verified_delta(
    std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta_blob, const dto::DeltaEntry& delta,
    const dto::BinaryEntry& target);

}  // namespace korvane_proto::update
