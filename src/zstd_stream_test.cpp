// SPDX-License-Identifier: Apache-2.0
#include "zstd_stream.hpp"

#include "win32/second_thread.hpp"

#include <gtest/gtest.h>

#include <korvane_proto/crypto/sha256.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

namespace {

using korvane::installer::DeclaredSize;
using korvane::installer::DigestedBytes;
using korvane::installer::zstd_decode_pieces;
using korvane::installer::zstd_decode_pieces_digest;
using korvane::installer::win32::SecondThread;
using korvane::installer::win32::set_second_thread_policy;
using korvane::installer::zstd_decompress_all_digest;
using korvane::installer::ZstdStreamDecoder;
using korvane::installer::zstd_compress;
using korvane::installer::zstd_decompress_all;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<Bytes, std::string>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

Bytes noise(std::size_t n) {
  std::mt19937 rng(5);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng() % 64);  // compressible, but not to nothing
  return b;
}

// The pieces of `input` as a read source that counts how often it is read.
korvane::installer::PieceSource source_of(const Bytes& input, std::size_t piece, int& reads) {
  return [&input, piece, &reads](const std::function<void(std::span<const std::uint8_t>)>& consume)
             -> std::expected<void, std::string> {
    ++reads;
    for (std::size_t i = 0; i < input.size(); i += piece)
      consume(std::span(input).subspan(i, std::min(piece, input.size() - i)));
    return {};
  };
}

// A digesting decode as the plain result it must equal, with its digest checked.
Result checked(const std::expected<DigestedBytes, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(r->sha256, korvane_proto::crypto::sha256_bytes(r->bytes));
  return r->bytes;
}

Result in_pieces(const Bytes& input, std::size_t piece) {
  ZstdStreamDecoder d;
  for (std::size_t i = 0; i < input.size(); i += piece)
    d.feed(std::span(input).subspan(i, std::min(piece, input.size() - i)));
  return d.finish();
}

// A hand-made frame: no single segment, window 1 KiB (so blocks of at most
// 1 KiB), an 8-byte content size field holding `declared`, then `blocks`.
Bytes frame(std::uint64_t declared, const Bytes& blocks) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00};
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  f.insert(f.end(), blocks.begin(), blocks.end());
  return f;
}
// A last block: raw (its bytes follow) or RLE (one byte, repeated `size` times).
Bytes raw_block(std::string_view content) {
  const std::uint32_t h = static_cast<std::uint32_t>(content.size()) << 3 | 1;
  Bytes b(3 + content.size());
  b[0] = static_cast<std::uint8_t>(h);
  b[1] = static_cast<std::uint8_t>(h >> 8);
  b[2] = static_cast<std::uint8_t>(h >> 16);
  std::copy(content.begin(), content.end(), b.begin() + 3);
  return b;
}
Bytes rle_block(std::uint8_t byte, std::uint32_t size) {
  const std::uint32_t h = size << 3 | 2 | 1;
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h >> 16), byte};
}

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

// Whatever the input, piece sizes, how far declared sizes are believed and
// where the digest is computed change nothing: the same bytes, or the same
// failure text.
TEST(ZstdStream, PiecesAndDeclaredSizesGiveTheSameResult) {
  const Bytes big = noise(600000);
  const Bytes good = *zstd_compress(big);
  Bytes frames = *zstd_compress(bytes("one, "));
  const std::uint8_t skippable[] = {0x50, 0x2A, 0x4D, 0x18, 2, 0, 0, 0, 'x', 'y'};
  frames.insert(frames.end(), std::begin(skippable), std::end(skippable));
  const Bytes two = *zstd_compress(bytes("two"));
  frames.insert(frames.end(), two.begin(), two.end());
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Bytes> expect;  // nullopt: a failure
  };
  const Case cases[] = {
      {"large frame", good, big},
      {"frames and a skippable frame", frames, bytes("one, two")},
      {"truncated", Bytes(good.begin(), good.end() - 5), std::nullopt},
      {"cut after the header", Bytes(good.begin(), good.begin() + 20), std::nullopt},
      {"garbage after the last frame", trailing, std::nullopt},
      {"not zstd", bytes("plain text, no frame"), std::nullopt},
      {"empty", {}, std::nullopt},
      {"declares more than its blocks can hold", frame(std::uint64_t{1} << 40, raw_block("abc")), std::nullopt},
      {"declares less than it holds", frame(2, raw_block("abc")), std::nullopt},
      {"declares what it holds", frame(3, raw_block("abc")), bytes("abc")},
      {"an RLE block of a whole window", frame(1024, rle_block('z', 1024)), Bytes(1024, 'z')},
      // Found by fuzz/zstd_fuzzer: the magic number of an old format, in
      // pieces smaller than a frame header.
      {"an old-format frame cut short", Bytes{0x25, 0xb5, 0x2f, 0xfd, 0, 0, 0x60, 0, 0xbb, 0, 0, 1, 0, 0, 0, 0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result whole = zstd_decompress_all(c.input);
    ASSERT_EQ(whole.has_value(), c.expect.has_value()) << (whole ? "decoded" : whole.error());
    if (whole) {
      EXPECT_TRUE(*whole == *c.expect);
    } else {
      EXPECT_EQ(whole.error().find("out of memory"), std::string::npos) << whole.error();
    }
    EXPECT_EQ(zstd_decompress_all(c.input, DeclaredSize::Trusted), whole);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      const Result p = in_pieces(c.input, piece);
      EXPECT_EQ(p, whole) << "pieces of " << piece << ": " << (p ? "decoded" : p.error()) << " / "
                          << (whole ? "decoded" : whole.error());
    }
    // The digesting forms, with the digest inline and on a second thread.
    for (SecondThread form : {SecondThread::Never, SecondThread::Always}) {
      set_second_thread_policy(form);
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        int reads = 0;
        const Result d = checked(zstd_decode_pieces_digest(source_of(c.input, piece, reads)));
        EXPECT_EQ(d, whole) << "digesting, pieces of " << piece << ": " << (d ? "decoded" : d.error());
        EXPECT_LE(reads, 2);
        reads = 0;
        EXPECT_EQ(zstd_decode_pieces(source_of(c.input, piece, reads)), whole) << "pieces of " << piece;
      }
      EXPECT_EQ(checked(zstd_decompress_all_digest(c.input)), whole);
      EXPECT_EQ(checked(zstd_decompress_all_digest(c.input, DeclaredSize::Trusted)), whole);
      set_second_thread_policy(SecondThread::Auto);
    }
  }
}

// The common case, one frame of declared size, is decoded in one pass over
// the stream; a read failure is the result, whatever was decoded before it.
TEST(ZstdStream, DigestingDecodeReadsOnceAndPassesReadFailuresOn) {
  const Bytes big = noise(300000);
  const Bytes good = *zstd_compress(big);
  int reads = 0;
  const auto once = zstd_decode_pieces_digest(source_of(good, 4096, reads));
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(once->sha256, korvane_proto::crypto::sha256_bytes(big));

  const auto failed = zstd_decode_pieces_digest(
      [&](const std::function<void(std::span<const std::uint8_t>)>& consume) -> std::expected<void, std::string> {
        consume(std::span(good).first(100));
        return std::unexpected(std::string("Input/output error (os error 5)"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error (os error 5)");
}

TEST(ZstdStream, NothingFedIsNoStream) {
  ZstdStreamDecoder d;
  d.feed({});
  EXPECT_EQ(d.finish(), Result(std::unexpected(std::string("Src size is incorrect"))));
}

}  // namespace
