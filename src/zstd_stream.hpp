// SPDX-License-Identifier: Apache-2.0
// Whole-stream zstd: every frame up to the end of the input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>

namespace korvane::installer {

// How far the content sizes that frames declare are believed. Either way a
// declared size is used only when the frames' blocks could produce it; the
// output is then allocated once and decoded in one call.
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
// inside a frame, or that the output could not be allocated. Empty input
// holds no frame and fails with the decompressor's "Src size is incorrect".
// Frames that do not declare their size, or do not hold what they declare, go
// through the streaming decoder, whose texts every fault of the data carries.
// Output size is not capped: callers only decompress data whose digest or
// origin they already trust. Thread-safe (no shared state).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress_all(
    std::span<const std::uint8_t> input, DeclaredSize sizes = DeclaredSize::Hint);

// Bytes with their SHA-256.
struct DigestedBytes {
  std::vector<std::uint8_t> bytes;
  korvane_proto::crypto::Sha256Digest sha256{};
  bool operator==(const DigestedBytes&) const = default;
};

// zstd_decompress_all, with the output's SHA-256 computed as it is produced:
// a single frame that declares its size is decoded straight into its sized
// output in steps, each step hashed right behind the decoder while it is in
// cache (on a second thread when that helps, so that decoding and hashing
// overlap). Same output and the same failure texts as zstd_decompress_all
// (which decides every other shape of input, and every failure). Thread-safe.
[[nodiscard]] std::expected<DigestedBytes, std::string> zstd_decompress_all_digest(
    std::span<const std::uint8_t> input, DeclaredSize sizes = DeclaredSize::Hint);

// A stream's decoding as it is read, in the fastest form that gives the
// general decoder's result: `read` hands the stream's pieces to its argument
// in order (a file read piece by piece) and is called at most twice. A single
// frame that declares its size is decoded straight into its sized output and
// hashed behind the decoder; when the data turns out otherwise (more frames,
// another size, a fault), `read` runs again into ZstdStreamDecoder, whose
// result and texts are those of zstd_decompress_all. A failure of `read`
// is returned as it is, before anything the decoder found.
using PieceSource =
    std::function<std::expected<void, std::string>(const std::function<void(std::span<const std::uint8_t>)>&)>;
[[nodiscard]] std::expected<DigestedBytes, std::string> zstd_decode_pieces_digest(const PieceSource& read);

// zstd_decode_pieces_digest without the digest, for bytes nothing checks.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_decode_pieces(const PieceSource& read);

// The same whole-stream decoding for input that arrives in pieces (a file
// read piece by piece), so that the compressed data is never held whole:
// feed() every piece in order, then finish(). The first frame's declared size
// only reserves capacity (a hint). The result and the failure texts are those
// zstd_decompress_all gives for the concatenated pieces. One instance per
// stream; not thread-safe.
class ZstdStreamDecoder {
 public:
  ZstdStreamDecoder();
  ZstdStreamDecoder(ZstdStreamDecoder&&) noexcept;
  ZstdStreamDecoder& operator=(ZstdStreamDecoder&&) noexcept;
  ~ZstdStreamDecoder();

  // After a failure further pieces are ignored; finish() reports it.
  void feed(std::span<const std::uint8_t> piece);
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One zstd frame holding `input` at `level`. Fails with the compressor's text.
// For the publisher and tests; not linked into the installer (zstd_compress.cpp).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(std::span<const std::uint8_t> input,
                                                                                   int level = 19);

}  // namespace korvane::installer
