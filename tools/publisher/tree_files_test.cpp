// SPDX-License-Identifier: Apache-2.0
// The publisher's file access: the write loop, and secret reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "tree_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace pub = korvane::publisher;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Tests the write loop against a scripted writer, and the file functions against a real temporary
// folder. The first test feeds write_all a list of byte counts and checks the error, the number of
// calls and the bytes collected. The second reads secrets around the size limit, then writes a
// large file twice and reads it back. This helper only views the string, so the string must
// outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WriteAll, LoopsOverShortWritesAndStopsOnOneThatWritesNothing) {
  const std::string data = "0123456789abcdefghij";
  struct Case {
    const char* name;
    std::vector<std::size_t> takes;  // what each call reports; the last value repeats
    std::string expect;              // "" success, else the error
    std::size_t expect_calls;
  };
  // The data is 20 bytes long: taking 3 at a time needs six full calls and a seventh for the last
  // 2.
  const std::vector<Case> cases = {
      {"one call", {20}, "", 1},
      {"short writes", {3}, "", 7},
      // WriteFile may report success with 0 bytes written: calling again would never end.
      {"no progress", {0}, "out.bin: the system wrote no bytes", 1},
      {"no progress after some", {8, 0}, "out.bin: the system wrote no bytes", 2},
      {"a system error", {5, 99}, "out.bin: disk full", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    std::size_t calls = 0;
    auto r = pub::detail::write_all("out.bin", bytes(data),
                                    [&](std::span<const std::uint8_t> chunk) -> std::expected<std::size_t, std::string> {
                                      // The index stops at the last entry, so {3} answers 3 on
                                      // every call.
                                      const std::size_t take = c.takes[std::min(calls, c.takes.size() - 1)];
                                      // Ends a loop that fails to stop, turning a hang into a
                                      // failed expectation.
                                      if (++calls > 100) return std::unexpected(std::string("called again and again"));
                                      // 99 marks a system error; it is larger than the data, so no
                                      // case needs it as a real count.
                                      if (take == 99) return std::unexpected(std::string("out.bin: disk full"));
                                      const std::size_t n = std::min(take, chunk.size());
                                      written.append(reinterpret_cast<const char*>(chunk.data()), n);
                                      return n;
                                    });
    EXPECT_EQ(r ? std::string() : r.error(), c.expect);
    EXPECT_EQ(calls, c.expect_calls);
    // A failed run leaves only a prefix in written, so the content is compared on success alone.
    if (c.expect.empty()) {
      EXPECT_EQ(written, data);
    }
  }
}

TEST(TreeFiles, SecretFilesUpToTheirLimitAndWritesAreComplete) {
  TempDir tmp;
  const struct {
    std::size_t size;
    bool ok;
  } cases[] = {{0, true}, {65, true}, {4096, true}, {4097, false}, {70000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path p = tmp / ("seed-" + std::to_string(c.size));
    const std::string content(c.size, 'k');
    write_file(p, content);
    auto r = pub::read_secret_file(p);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->bytes.data()), r->bytes.size()), content);
    } else {
      EXPECT_EQ(r.error(), p.string() + ": too large for a key file");
    }
  }
  EXPECT_FALSE(pub::read_secret_file(tmp / "missing"));

  // A write bigger than one read or write call, replaced atomically.
  const std::string big(3u << 20, 'b');
  ASSERT_TRUE(pub::write_atomically(tmp / "a/b/big.bin", bytes(big)));
  // One byte longer than the first write, so the size read back tells which content is in place.
  ASSERT_TRUE(pub::write_atomically(tmp / "a/b/big.bin", bytes(big + "!")));
  auto back = pub::read_whole_file(tmp / "a/b/big.bin");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), big.size() + 1);
  // The target is the sole entry, so neither write left its temporary file behind.
  EXPECT_EQ(korvane::testing::entries(tmp / "a/b"), std::set<std::string>{"big.bin"});
  // The cap is smaller than one read step, and the error must still name the cap, not the bytes
  // read.
  auto capped = pub::read_whole_file(tmp / "a/b/big.bin", 1024);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), (tmp / "a/b/big.bin").string() + ": larger than 1024 bytes");
}

}  // namespace
