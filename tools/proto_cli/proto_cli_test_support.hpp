// SPDX-License-Identifier: Apache-2.0
// Test-only: running the korvane-proto program these tests are built with
// (KORVANE_PROTO_EXE).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace korvane::proto_cli::test {

// Runs korvane-proto with `args` to completion. A program that cannot be
// started fails the test and gives an empty result.
inline korvane::testing::ProcessResult run_tool(const std::vector<std::string>& args,
                                                const korvane::testing::ProcessOptions& options = {}) {
  auto r = korvane::testing::run_process(KORVANE_PROTO_EXE, args, options);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : korvane::testing::ProcessResult{};
}

}  // namespace korvane::proto_cli::test
