// SPDX-License-Identifier: Apache-2.0
// The publisher's zstd compression of the launcher blob.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvane::publisher {

// Progress of long work: `done` of `total` input bytes consumed so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

inline constexpr int kDefaultZstdLevel = 19;
inline constexpr int kMaxZstdLevel = 22;

struct CompressOptions {
  int level = kDefaultZstdLevel;  // 1..kMaxZstdLevel
  unsigned threads = 0;           // worker threads; 0: one per hardware thread
  // Compression stops as soon as its output passes this many bytes.
  std::uint64_t max_output = UINT64_MAX;
  Progress progress;  // called on the calling thread as input is consumed, last with done == total
};

struct Compressed {
  std::vector<std::uint8_t> frame;  // the whole frame; with over_limit, what was made before stopping
  bool over_limit = false;          // stopped: the output passed max_output
  std::uint64_t consumed = 0;       // input bytes fed to the compressor
  std::uint64_t input_size = 0;
};

// One zstd frame (content size in its header) holding `input`, compressed by
// the worker threads (a zstd built without threads compresses on the calling
// thread). The frame depends on the input and the level only, not on the
// number of workers, and decodes with any zstd decoder. Memory: the
// compressor's own (its workers' windows and jobs) and the frame. Failure: the
// compressor's error text.
[[nodiscard]] std::expected<Compressed, std::string> compress_zstd(std::span<const std::uint8_t> input,
                                                                   const CompressOptions& options = {});

// The same for the regular file at `path`, read piece by piece: the input is
// never held whole. Failure: the compressor's error text or the file's
// ("io error: {path}: ...").
[[nodiscard]] std::expected<Compressed, std::string> compress_file_zstd(const std::filesystem::path& path,
                                                                        const CompressOptions& options = {});

}  // namespace korvane::publisher
