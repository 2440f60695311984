// SPDX-License-Identifier: Apache-2.0
// A refresh by delta beside a refresh by the full blob, through the real
// installer against the HTTPS test server on the deployment URL's port, from
// an install of the previous build: bytes transferred, wall time and the
// installer's peak memory against the network install's bound (blob +
// executable + 16 MiB); and the publish of the new build with --deltas 2.
//
//  - adjacent: two adjacent commits' Windows executables of this project,
//    given as KORVANE_BENCH_OLD_EXE and KORVANE_BENCH_NEW_EXE (for example
//    build/mingw/bin/KorvaneInstaller.exe of each commit);
//  - synthetic: a 72 MiB launcher-like executable with 1% of its bytes
//    changed in scattered places (and an older build with another 1%).
// Goals: delta_ratio <= 0.10 (adjacent) and <= 0.05 (synthetic), delta_ms no
// more than full_ms, peak_delta_MiB within bound_MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <nlohmann/json.hpp>

#include "bench_runner.hpp"
#include "support/https_test_server.hpp"
#include "support/process.hpp"
#include "win32/https_fetch.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using korvane::bench::MeasuredRun;
using korvane::bench::run_measured;
using korvane::testing::HttpsServerOptions;
using korvane::testing::HttpsTestServer;
using korvane::testing::TempDir;

constexpr double kMiB = 1048576.0;
const fs::path kSource = KORVANE_SOURCE_DIR;

enum class Case { Adjacent, Synthetic };

// `base` with 1% of its bytes changed, in runs of 64 bytes at scattered places.
Bytes changed(const Bytes& base, unsigned seed) {
  Bytes b = base;
  std::mt19937_64 rng(seed);
  const std::size_t runs = b.size() / 100 / 64;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t at = rng() % (b.size() - 64);
    for (std::size_t k = 0; k < 64; ++k) b[at + k] = static_cast<std::uint8_t>(rng());
  }
  return b;
}

std::optional<Bytes> read_env_file(const char* name) {
  const char* path = std::getenv(name);
  if (!path || !*path) return std::nullopt;
  const std::string s = korvane::testing::read_file(path);
  return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

void delta_refresh(benchmark::State& state, Case which) {
  std::vector<Bytes> builds;  // oldest first; the last is the new one
  if (which == Case::Adjacent) {
    auto old_exe = read_env_file("KORVANE_BENCH_OLD_EXE");
    auto new_exe = read_env_file("KORVANE_BENCH_NEW_EXE");
    if (!old_exe || !new_exe)
      return state.SkipWithError("set KORVANE_BENCH_OLD_EXE and KORVANE_BENCH_NEW_EXE to two adjacent commits' "
                                 "KorvaneInstaller.exe");
    builds = {std::move(*old_exe), std::move(*new_exe)};
  } else {
    const Bytes base = korvane::bench::synthetic_launcher(72u << 20);
    const Bytes older = changed(base, 1);
    builds = {older, base, changed(base, 2)};
  }

  auto server = korvane::bench::start_deployment_server();
  if (!server) return state.SkipWithError(server.error().c_str());
  const fs::path tree = server->root();

  TempDir work;
  const fs::path err = work / "stderr.txt";
  // The fixture release key, owner-only as the publisher wants a seed file.
  const fs::path seed = work / "rel.seed.hex";
  korvane::testing::write_file(seed, korvane::testing::read_file(kSource / "testing/fixtures/keys/rel-202612.seed.hex"));
  fs::permissions(seed, fs::perms::owner_read | fs::perms::owner_write);
  const int newest = static_cast<int>(builds.size());
  auto publish = [&](int build, int deltas, bool replace) {
    const fs::path file = work / ("launcher-" + std::to_string(build));
    korvane::testing::write_file(file, text(builds[static_cast<std::size_t>(build - 1)]));
    std::vector<std::string> argv = {KORVANE_PUBLISHER_EXE, "publish", "--tree", tree.string(), "--root-launcher",
                                     (kSource / "testing/fixtures/root-launcher/KorvaneLauncher.exe").string(),
                                     "--launcher", file.string(), "--build", std::to_string(build),
                                     "--release-seed", seed.string(), "--deltas", std::to_string(deltas)};
    if (replace) argv.push_back("--replace");
    return run_measured(argv, err);
  };
  for (int b = 1; b < newest; ++b)
    if (auto r = publish(b, 0, false); !r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  const MeasuredRun published = publish(newest, 2, false);
  if (!published.failure.empty()) return state.SkipWithError(published.failure.c_str());

  // The two forms of the new build's manifest, both signed: with its deltas and without.
  const fs::path manifest = tree / ("manifests/launcher/release/" + std::to_string(newest) + ".json");
  const std::string with_deltas = korvane::testing::read_file(manifest);
  if (auto r = publish(newest, 0, true); !r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  const std::string without_deltas = korvane::testing::read_file(manifest);
  auto payload = [](const std::string& doc) {
    auto env = nlohmann::json::parse(doc);
    auto p = korvane_proto::crypto::base64_decode(env.at("payload_b64").get<std::string>()).value();
    return nlohmann::json::parse(p.begin(), p.end());
  };
  const nlohmann::json m = payload(with_deltas);
  if (!m.contains("deltas")) return state.SkipWithError("the publisher made no delta for the new build");
  const double full_blob = m.at("binary").at("blob_size").get<double>();
  const double delta_blob = m.at("deltas").at(0).at("blob_size").get<double>();
  const double raw = m.at("binary").at("raw_size").get<double>();

  // The previous build, installed once and copied before each refresh.
  const fs::path installed = work / "installed";
  const std::vector<std::string> install_args = {KORVANE_INSTALLER_EXE, "--no-shortcuts", "--no-launch",
                                                 "--target-dir"};
  {
    auto argv = install_args;
    argv.insert(argv.end(), {installed.string(), "--build", std::to_string(newest - 1)});
    if (auto r = run_measured(argv, err); !r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  }
  std::error_code ec;
  auto refresh = [&](bool delta, double& bytes) {
    korvane::testing::write_file(manifest, delta ? with_deltas : without_deltas);
    const fs::path target = work / "refresh";
    fs::remove_all(target, ec);
    fs::copy(installed, target, fs::copy_options::recursive, ec);
    server->clear_requests();
    auto argv = install_args;
    argv.push_back(target.string());
    MeasuredRun r = run_measured(argv, err);
    bytes = 0;
    for (const std::string& req : server->requests()) bytes += static_cast<double>(fs::file_size(tree / req.substr(1), ec));
    if (r.failure.empty() && fs::file_size(target / "launcher" / std::to_string(newest) / "korvane-launcher.exe", ec) !=
                                 builds.back().size())
      r.failure = "the refresh did not install the new build";
    return r;
  };

  double delta_bytes = 0, full_bytes = 0;
  int round = 0;
  const korvane::bench::Paired p =
      korvane::bench::alternate(state, round, [&] { return refresh(true, delta_bytes); },
                                [&] { return refresh(false, full_bytes); });
  state.counters["full_blob_KiB"] = full_blob / 1024;
  state.counters["delta_blob_KiB"] = delta_blob / 1024;
  state.counters["delta_ratio"] = delta_blob / full_blob;
  state.counters["delta_bytes_KiB"] = delta_bytes / 1024;  // every resource of the refresh
  state.counters["full_bytes_KiB"] = full_bytes / 1024;
  state.counters["delta_ms"] = p.ours * 1e3;
  state.counters["full_ms"] = p.theirs * 1e3;
  state.counters["publish_deltas2_ms"] = published.seconds * 1e3;
  state.counters["publish_peak_MiB"] = published.peak_rss_mib;
  state.counters["peak_delta_MiB"] = p.ours_peak;
  state.counters["peak_full_MiB"] = p.theirs_peak;
  state.counters["bound_MiB"] = (full_blob + raw) / kMiB + 16;
}

BENCHMARK_CAPTURE(delta_refresh, adjacent, Case::Adjacent)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(delta_refresh, synthetic, Case::Synthetic)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace korvane::bench {

std::expected<HttpsTestServer, std::string> start_deployment_server() {
  const std::string deployment_url(korvane::installer::deployment::kDownloadBaseUrl);
  auto parts = korvane::installer::win32::split_https_url(deployment_url);
  if (!parts || parts->host != "127.0.0.1")
    return std::unexpected(std::string("the download base URL of this build is not a loopback port"));
  const HttpsServerOptions options{.port = parts->port};
  if (auto why = HttpsTestServer::unavailable_reason(options)) return std::unexpected(*why);
  return HttpsTestServer::start(options);
}

}  // namespace korvane::bench
