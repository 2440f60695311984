// SPDX-License-Identifier: Apache-2.0
// The portable part of the process runner.
#include <thread>

#include "support/process.hpp"

namespace korvane::testing {

bool ChildProcess::wait_for_output(std::string_view token, std::chrono::milliseconds timeout) {
  return eventually([&] { return output().find(token) != std::string::npos; }, timeout);
}

}  // namespace korvane::testing
