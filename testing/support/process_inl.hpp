// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <thread>

namespace korvane::testing {

// Calls pred, sleeping 20 ms after each failure, then once more past the deadline, so even a zero
// timeout tests it once.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace korvane::testing
