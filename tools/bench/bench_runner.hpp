// SPDX-License-Identifier: Apache-2.0
// What the whole-install benchmarks share: child processes started by the
// small runner forked at the start (so that a child's peak memory is its
// own), and the synthetic launcher.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/https_test_server.hpp"

namespace korvane::bench {

struct MeasuredRun {
  double seconds = 0;
  double peak_rss_mib = 0;  // the largest process of the run
  std::string failure;      // empty on success
};

// The middle value (the mean of the two middle ones for an even count; 0
// for none).
double median(std::vector<double> v);

// Median times and peak memory of our side and the other side (the standard
// tools, an earlier build, the full download), one run of each per
// iteration in alternating order so that drift on the machine affects both
// alike. The iteration's time is ours. A failed run skips the benchmark with
// its failure. `round` counts across calls, so the order keeps alternating.
struct Paired {
  double ours = 0, theirs = 0;
  double ours_peak = 0, theirs_peak = 0;
};
Paired alternate(benchmark::State& state, int& round, const std::function<MeasuredRun()>& ours_once,
                 const std::function<MeasuredRun()>& theirs_once);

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
