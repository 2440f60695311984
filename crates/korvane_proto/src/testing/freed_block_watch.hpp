// SPDX-License-Identifier: Apache-2.0
// For tests only: an executable that links freed_block_watch.cpp has its
// global allocator replaced, so that while `watch_freed_blocks` runs its work
// every block freed is searched for any 16 bytes in a row of the watched
// texts. Every block freed is zeroed as well, so that a copy left by the
// test's own set-up cannot turn up later in a reused block. One thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvane_proto::testing {

inline constexpr std::size_t kWatchWindow = 16;

// Adds a text to search for (at least kWatchWindow bytes, at most 128); kept
// in static storage, so that the test's own copy is no heap block.
void watch_text(std::string_view name, std::string_view text);
// Forgets every watched text.
void forget_watched_texts();

struct FreedBlockHits {
  int blocks = 0;     // blocks freed during the work that held a window
  std::string first;  // the name of the text the first of them held
};
// Runs `work` and reports the blocks it freed that held a watched text.
[[nodiscard]] FreedBlockHits watch_freed_blocks(const std::function<void()>& work);

}  // namespace korvane_proto::testing
