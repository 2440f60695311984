#include "zstd_stream.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvane::installer::zstd_compress;
using korvane::installer::zstd_decompress_all;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ZstdStream, RoundTripsEveryFrameToTheEnd) {
  auto a = zstd_compress(bytes(std::string(300000, 'a')));
  auto b = zstd_compress(bytes("tail"));
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> both = *a;
  // A skippable frame between the two is passed over.
  const std::uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
  both.insert(both.end(), std::begin(skippable), std::end(skippable));
  both.insert(both.end(), b->begin(), b->end());
  auto out = zstd_decompress_all(both);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::string(out->begin(), out->end()), std::string(300000, 'a') + "tail");
}

// Nothing at all is not a stream of zero frames: the zstd tool refuses it too.
TEST(ZstdStream, EmptyInputIsNoStream) {
  auto out = zstd_decompress_all({});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Src size is incorrect");
}

TEST(ZstdStream, DamagedInputFailsWithTheDecoderText) {
  auto good = *zstd_compress(bytes(std::string(10000, 'q')));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  };
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing_garbage = good;
  trailing_garbage.push_back(0x00);
  const Case cases[] = {
      {"not zstd", bytes("plain text")},
      {"truncated", truncated},
      {"garbage after the last frame", trailing_garbage},
  };
  for (const auto& c : cases) {
    auto out = zstd_decompress_all(c.input);
    EXPECT_FALSE(out) << c.name;
    if (!out) {
      EXPECT_FALSE(out.error().empty()) << c.name;
    }
  }
}

}  // namespace
