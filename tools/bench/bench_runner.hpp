// SPDX-License-Identifier: Apache-2.0
// What the whole-install benchmarks share: child processes started by the
// small runner forked at the start (so that a child's peak memory is its
// own), and the synthetic launcher.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/https_test_server.hpp"

namespace korvane::bench {

struct MeasuredRun {
  double seconds = 0;
  double peak_rss_mib = 0;
  std::string failure;  // empty on success
};

// Runs `argv` to completion through the runner (standard output discarded,
// standard error into `err_file` and, on failure, into `failure`).
MeasuredRun run_measured(const std::vector<std::string>& argv, const std::filesystem::path& err_file);

// A launcher-like executable of `size` bytes (about 1.5:1 under zstd -19).
std::vector<std::uint8_t> synthetic_launcher(std::size_t size);

// The HTTPS test server on the port of this build's download base URL.
// Failure: why it cannot run there (not a loopback URL, no server), for the
// benchmark to skip with.
std::expected<korvane::testing::HttpsTestServer, std::string> start_deployment_server();

}  // namespace korvane::bench
