// The publisher's zstd compression of the launcher blob.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvane::publisher {

// Progress of long work: `done` of `total` input bytes consumed so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One zstd frame (content size in its header) holding `input` at `level`,
// compressed by `threads` worker threads (0: one per hardware thread; a zstd
// built without threads compresses on the calling thread). `progress`, when
// set, is called on the calling thread as input is consumed, last with done
// == total. Failure: the compressor's error text. The frame decodes with any
// zstd decoder, whatever the thread count.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> compress_zstd(
    std::span<const std::uint8_t> input, int level = 19, const Progress& progress = {}, unsigned threads = 0);

}  // namespace korvane::publisher
