// Whole-stream zstd: every frame up to the end of the input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvane::installer {

// How far the content sizes that frames declare are believed. Either way a
// declared size is used only when the frame's blocks could produce it, and
// the output is then allocated once and decoded in one call.
enum class DeclaredSize {
  // The input's digest matched a signed manifest: a size that cannot be
  // allocated fails ("zstd: out of memory for {n} decompressed bytes").
  Trusted,
  // Unchecked input: a size that cannot be allocated is ignored, and the
  // streaming decoder tries with what it can get.
  Hint,
};

// Decompresses all frames of `input` (skippable frames are skipped). Fails with
// the decompressor's error text, or with a message saying the stream ended
// inside a frame, or that the output could not be allocated. Frames that do
// not declare their size, or do not hold what they declare, go through the
// streaming decoder, whose texts every failure of the data carries. Output
// size is not capped: callers only decompress data whose digest or origin
// they already trust. Thread-safe (no shared state).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress_all(
    std::span<const std::uint8_t> input, DeclaredSize sizes = DeclaredSize::Hint);

// One zstd frame holding `input` at `level`. Fails with the compressor's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> input,
                                                                                   int level = 19);

}  // namespace korvane::installer
