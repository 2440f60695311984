// SPDX-License-Identifier: Apache-2.0
// The publisher's compressor against the installer's decompressor.
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "compress.hpp"
#include "zstd_stream.hpp"

namespace {

using korvane::publisher::compress_zstd;
using korvane::publisher::CompressOptions;
using Bytes = std::vector<std::uint8_t>;

// Compressible but not trivially so: a text with a counter in it.
Bytes sample(std::size_t size) {
  Bytes b;
  b.reserve(size);
  for (std::uint32_t i = 0; b.size() < size; ++i) {
    const std::string line = "launcher section " + std::to_string(i * 2654435761u) + "\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.resize(size);
  return b;
}

// The same frame whatever the thread count, so a re-published build gets the
// same blob digest on any machine.
TEST(Compress, OneFrameTheInstallerDecodesTheSameWhateverTheThreads) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{9u << 20}}) {
    const Bytes input = sample(size);
    std::optional<Bytes> first;
    for (const unsigned threads : {1u, 4u, 0u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
      auto c = compress_zstd(input, {.level = 3, .threads = threads, .progress = {}});
      ASSERT_TRUE(c) << c.error();
      EXPECT_FALSE(c->over_limit);
      EXPECT_EQ(c->consumed, size);
      const Bytes* blob = &c->frame;
      EXPECT_EQ(ZSTD_getFrameContentSize(blob->data(), blob->size()), size);
      EXPECT_EQ(ZSTD_findFrameCompressedSize(blob->data(), blob->size()), blob->size()) << "exactly one frame";
      auto raw = korvane::installer::zstd_decompress_all(*blob);
      ASSERT_TRUE(raw) << raw.error();
      EXPECT_TRUE(*raw == input);
      if (!first) first = *blob;
      EXPECT_TRUE(*blob == *first);
    }
  }
}

TEST(Compress, ProgressRisesToTheWholeInput) {
  const Bytes input = sample(5u << 20);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto c = compress_zstd(input, {.level = 1, .progress = [&](std::uint64_t done, std::uint64_t total) {
                                   calls.emplace_back(done, total);
                                 }});
  ASSERT_TRUE(c) << c.error();
  ASSERT_GE(calls.size(), 5u) << "one report per slice of input";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, input.size());
    if (i > 0) {
      EXPECT_GE(calls[i].first, calls[i - 1].first);
    }
  }
  EXPECT_EQ(calls.back().first, input.size());
}

// The output limit stops the compressor as soon as it is passed, not at the
// end of the input; under it, the frame is whole.
TEST(Compress, StopsOnceTheOutputPassesItsLimit) {
  Bytes noise(24u << 20);
  std::uint64_t x = 88172645463325252ull;
  for (auto& b : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  // Work already handed to the workers finishes: with few of them, that is
  // little of the input.
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    auto c = compress_zstd(noise, {.level = 1, .threads = threads, .max_output = 4u << 20, .progress = {}});
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->over_limit);
    EXPECT_GT(c->frame.size(), 4u << 20);
    EXPECT_LT(c->consumed, noise.size()) << "stopped before the end of the input";
  }
  const Bytes input = sample(1u << 20);
  auto whole = compress_zstd(input, {.level = 1, .max_output = 1u << 20, .progress = {}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->over_limit);
  auto raw = korvane::installer::zstd_decompress_all(whole->frame);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(*raw == input);
}

}  // namespace
