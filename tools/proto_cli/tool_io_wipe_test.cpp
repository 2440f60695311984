// SPDX-License-Identifier: Apache-2.0
// The tool's read buffers and the line it prints leave no copy of what they
// carried in freed memory: a file read piece by piece (a seed, a vault, a
// ticket) moves to larger buffers as it grows, and each old one is wiped.
#include <gtest/gtest.h>

#include <string>

#include <korvane_proto/crypto/secret.hpp>

#include "cli_support.hpp"
#include "support/process.hpp"
#include "testing/freed_block_watch.hpp"
#include "tool_io.hpp"

namespace korvane::proto_cli {
namespace {

namespace watch = korvane_proto::testing;

const std::string kSecret = "bearer-0123456789abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJ";

TEST(ToolIoWipe, AFileReadWholeLeavesNoCopyBehind) {
  korvane::testing::TempDir tmp;
  // Far beyond one read, so that the text moves to larger buffers several times.
  std::string content = kSecret;
  while (content.size() < 600000) content += "-filler-" + std::to_string(content.size());
  korvane::testing::write_file(tmp / "big", content);
  korvane::testing::write_file(tmp / "small", kSecret + "\n");
  for (const char* name : {"big", "small"}) {
    SCOPED_TRACE(name);
    const std::string path = (tmp / name).string();
    watch::forget_watched_texts();
    watch::watch_text("the secret", kSecret);
    bool read = false;
    const auto hits = watch::watch_freed_blocks([&] {
      auto text = read_input(path);
      read = text && text->starts_with(kSecret);
      if (text) crypto::wipe_string(*text);
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(hits.blocks, 0) << "freed blocks held " << hits.first;
  }
}

TEST(ToolIoWipe, APrintedLineLeavesNoCopyBehind) {
  watch::forget_watched_texts();
  watch::watch_text("the secret", kSecret);
  static char text[128];
  std::snprintf(text, sizeof text, "%s", kSecret.c_str());
  const auto hits = watch::watch_freed_blocks([&] { print_line(text); });
  crypto::secure_wipe(text, sizeof text);
  EXPECT_EQ(hits.blocks, 0) << "freed blocks held " << hits.first;
}

}  // namespace
}  // namespace korvane::proto_cli
