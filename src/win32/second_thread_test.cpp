// SPDX-License-Identifier: Apache-2.0
// The digest computed behind a producer: whatever the form (inline or on a
// second thread), the pieces and where they lie, it is the digest of the
// bytes appended, and it never reads them after settle() or its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "win32/second_thread.hpp"

namespace korvane::installer::win32 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using korvane_proto::crypto::sha256_bytes;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + i / 4093) & 0xFF);
  return b;
}

struct PolicyScope {
  explicit PolicyScope(SecondThread p) { set_second_thread_policy(p); }
  ~PolicyScope() { set_second_thread_policy(SecondThread::Auto); }
};

constexpr SecondThread kForms[] = {SecondThread::Never, SecondThread::Always, SecondThread::Auto};

TEST(TrailingDigest, IsTheDigestOfWhatWasAppendedWhateverThePieces) {
  constexpr std::size_t step = TrailingDigest::kStep;
  for (SecondThread form : kForms) {
    const PolicyScope scope(form);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, step - 1, step, step + 1, 3 * step + 17, std::size_t{3} << 20}) {
      const Bytes data = pattern(n, 1);
      for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, step, std::size_t{1} << 20}) {
        if (piece == 1 && n > 4 * step) continue;  // a byte at a time over megabytes proves nothing more
        SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(form) << ", " << n << " bytes in pieces of "
                                        << piece);
        TrailingDigest digest(n);
        for (std::size_t i = 0; i < n; i += piece) digest.append(std::span(data).subspan(i, std::min(piece, n - i)));
        EXPECT_EQ(digest.finish(), sha256_bytes(data));
      }
    }
  }
}

// The shapes of a read that outgrows its sized buffer: a region, bytes from a
// reused small buffer, then another region; and settle() mid-way, after which
// the bytes settled may change.
TEST(TrailingDigest, FollowsRegionsReusedBuffersAndSettles) {
  for (SecondThread form : kForms) {
    const PolicyScope scope(form);
    SCOPED_TRACE(static_cast<int>(form));
    const Bytes a = pattern(5 * TrailingDigest::kStep + 3, 2), b = pattern(70000, 3);
    Bytes c = pattern(2 * TrailingDigest::kStep, 4);
    Bytes expect = a;
    TrailingDigest digest(a.size() + b.size() + 2 * c.size());
    digest.append(a);
    Bytes small = b;
    digest.append_now(small);
    std::fill(small.begin(), small.end(), 0);  // reused at once
    digest.append(c);
    digest.settle();
    expect.insert(expect.end(), b.begin(), b.end());
    expect.insert(expect.end(), c.begin(), c.end());
    std::fill(c.begin(), c.end(), 0xEE);  // settled: no longer read
    digest.append(std::span(c).first(1000));
    digest.append(std::span(c).subspan(1000));
    expect.insert(expect.end(), c.begin(), c.end());
    EXPECT_EQ(digest.finish(), sha256_bytes(expect));
  }
}

// Given up without finish(): the bytes may be freed right after (the address
// sanitizer sees any later read).
TEST(TrailingDigest, StopsReadingWhenItEnds) {
  const PolicyScope scope(SecondThread::Always);
  for (int round = 0; round < 20; ++round) {
    auto data = std::make_unique<Bytes>(pattern(4 * TrailingDigest::kStep, 5));
    {
      TrailingDigest digest(data->size());
      digest.append(*data);
    }
    data.reset();
  }
}

TEST(BufferReleaser, TakesEveryBufferWhateverTheForm) {
  for (SecondThread form : kForms) {
    const PolicyScope scope(form);
    BufferReleaser released;
    Bytes large(std::size_t{9} << 20, 1), small(100, 2);
    released.release(std::move(large));
    released.release(std::move(small));
    EXPECT_TRUE(large.empty());
    EXPECT_TRUE(small.empty());
  }
}

}  // namespace
}  // namespace korvane::installer::win32
