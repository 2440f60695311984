// Whole-stream zstd: every frame up to the end of the input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvane::installer {

// Decompresses all frames of `input` (skippable frames are skipped). Fails with
// the decompressor's error text, or with a message saying the stream ended
// inside a frame. Empty input holds no frame and fails with the decompressor's
// "Src size is incorrect". Output size is not capped: callers only decompress data whose
// digest or origin they already trust. Thread-safe (no shared state).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress_all(
    std::span<const std::uint8_t> input);

// One zstd frame holding `input` at `level`. Fails with the compressor's text.
// For the publisher and tests; not linked into the installer (zstd_compress.cpp).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> input,
                                                                                   int level = 19);

}  // namespace korvane::installer
