// SPDX-License-Identifier: Apache-2.0
// Whole-install figures: the real installer binary beside a pipeline of
// standard tools doing the same work, alternating in the same run, with the
// installer's peak resident memory against its bound (blob + executable + 16 MiB).
//
//  - network: KorvaneInstaller against the HTTPS test server on the deployment
//    URL's port, beside curl (one process per resource, trusting the same CAs),
//    openssl dgst, zstd -d, cp, sync and mv;
//  - offline: KorvaneInstaller --payload-dir beside zstd -d, openssl dgst, cp,
//    sync and mv.
// The pipelines keep the blob and the executable in memory (/dev/shm) as the
// installer does, check the same digests and make each file durable before
// renaming it into place.
//
//  - publish: korvane-publish publish of a 60 MiB launcher beside zstd at the
//    same level and thread count on the same file.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvane/installer_deployment.hpp>
#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>

#include "support/https_test_server.hpp"
#include "support/process.hpp"

extern char** environ;

#include "bench_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace crypto = korvane_proto::crypto;
using Bytes = std::vector<std::uint8_t>;
using korvane::testing::HttpsTestServer;
using korvane::testing::TempDir;

constexpr std::uint64_t kBuild = 25;
constexpr std::size_t kLauncherSize = 72u << 20;
constexpr double kMiB = 1048576.0;
const fs::path kSource = KORVANE_SOURCE_DIR;

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A launcher with embedded resources: recurring code sequences (functions and
// inlined runs, each use with its own operand byte) between 64 KiB stretches
// of already-compressed data. About 1.5:1 under zstd -19.
Bytes launcher_like(std::size_t size) {
  std::mt19937_64 rng(7);
  std::vector<Bytes> snippets(16384);
  for (Bytes& s : snippets) {
    s.resize(8 + rng() % 120);
    for (auto& c : s) {
      const std::uint64_t r = rng();
      c = (r & 3) != 0 ? static_cast<std::uint8_t>((r >> 59) * 8 + 0x40) : static_cast<std::uint8_t>(r >> 56);
    }
  }
  Bytes b(size);
  std::size_t i = 0;
  while (i < size) {
    const std::size_t end = std::min(size, i + (64u << 10));
    if (rng() % 100 < 62) {
      while (i < end) b[i++] = static_cast<std::uint8_t>(rng());
      continue;
    }
    while (i < end) {
      const Bytes& s = snippets[rng() % snippets.size()];
      for (std::size_t k = 0; k < s.size() && i < end; ++k) b[i++] = s[k];
      if (i < end) b[i++] = static_cast<std::uint8_t>(rng());
    }
  }
  return b;
}

// One frame at the publisher's level 19, on every core (the output is an
// ordinary single frame that declares its size).
std::optional<Bytes> compress_19(const Bytes& raw) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return std::nullopt;
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 19);
  const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Without multi-threading support these fail and the frame is made on one thread.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers);
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

bool write_bytes(const fs::path& p, std::string_view content) {
  korvane::testing::write_file(p, content);
  std::error_code ec;
  return fs::file_size(p, ec) == content.size() && !ec;
}

std::string sign_document(const crypto::Ed25519SigningKey& key, std::string_view payload) {
  Bytes msg(korvane_proto::deployment::kEnvelopeContext.begin(), korvane_proto::deployment::kEnvelopeContext.end());
  msg.insert(msg.end(), payload.begin(), payload.end());
  return nlohmann::ordered_json{{"schema_version", 1},
                                {"kid", "rel-202612"},
                                {"payload_b64", crypto::base64_encode(as_bytes(payload))},
                                {"sig_b64", crypto::base64_encode(key.sign(msg))}}
      .dump();
}

// The CA file libcurl trusts by default, as the installer's backend finds it.
std::string default_ca_bundle() {
  std::string path;
  if (CURL* h = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) path = p;
    curl_easy_cleanup(h);
  }
  return path;
}

// Everything both sides install from, made once per run.
struct Dataset {
  TempDir dir;
  fs::path tree = dir / "tree";        // the release tree the server serves
  fs::path payload = dir / "payload";  // the offline payload folder
  fs::path ca_bundle = dir / "trusted.pem";
  std::string blob_path, blob_sha, raw_sha, root_sha;
  std::uint64_t blob_size = 0, raw_size = 0;
  std::string error;  // set when the data set could not be made
};

void make_dataset(Dataset& d) {
  const Bytes raw = launcher_like(kLauncherSize);
  const auto blob = compress_19(raw);
  if (!blob) return void(d.error = "zstd compression failed");
  const std::string root = korvane::testing::read_file(kSource / "testing/fixtures/root-launcher/KorvaneLauncher.exe");
  auto key = crypto::Ed25519SigningKey::from_seed_text(
      korvane::testing::read_file(kSource / "testing/fixtures/keys/rel-202612.seed.hex"));
  if (!key) return void(d.error = "cannot read the release fixture key");

  d.raw_size = raw.size();
  d.blob_size = blob->size();
  d.raw_sha = crypto::sha256_hex(raw);
  d.blob_sha = crypto::sha256_hex(*blob);
  d.root_sha = crypto::sha256_hex(as_bytes(root));
  d.blob_path = "/v1/blobs/sha256/" + d.blob_sha.substr(0, 2) + "/" + d.blob_sha;

  const std::string manifest = nlohmann::ordered_json{
      {"schema_version", 1}, {"artifact", "launcher"}, {"channel", "release"}, {"os", "windows"},
      {"arch", "x86_64"}, {"version", "1.0.0." + std::to_string(kBuild)}, {"build_number", kBuild},
      {"published_at", std::time(nullptr)},
      {"binary", {{"filename", "korvane-launcher.exe"}, {"raw_sha256", d.raw_sha}, {"raw_size", d.raw_size},
                  {"blob_sha256", d.blob_sha}, {"blob_size", d.blob_size}, {"compression", "zstd"}}}}.dump();
  const std::string manifest_doc = sign_document(*key, manifest);
  const std::int64_t now = std::time(nullptr);
  const std::string head = nlohmann::ordered_json{
      {"schema_version", 1}, {"channel", "release"}, {"issued_at", now}, {"expires_at", now + 30 * 24 * 3600},
      {"launcher", {{"build_number", kBuild}, {"manifest_sha256", crypto::sha256_hex(as_bytes(manifest_doc))}}},
      {"revoked_kids", nlohmann::json::array()}}.dump();

  const std::string_view blob_text = as_text(*blob);
  const bool written =
      write_bytes(d.tree / d.blob_path.substr(1), blob_text) &&
      write_bytes(d.tree / "download/KorvaneLauncher.exe", root) &&
      write_bytes(d.tree / ("manifests/launcher/release/" + std::to_string(kBuild) + ".json"), manifest_doc) &&
      write_bytes(d.tree / "channels/release.json", sign_document(*key, head)) &&
      write_bytes(d.payload / "KorvaneLauncher.exe", root) &&
      write_bytes(d.payload / "korvane-launcher.exe.zst", blob_text);
  if (!written) return void(d.error = "cannot write the data set below " + d.dir.path().string());

  // curl gets the CAs the installer trusts: the system bundle and the extra CA.
  std::string bundle = korvane::testing::read_file(default_ca_bundle());
  const std::string extra(korvane::installer::deployment::kExtraCaFile);
  if (!extra.empty()) bundle += "\n" + korvane::testing::read_file(extra);
  if (!write_bytes(d.ca_bundle, bundle)) d.error = "cannot write the CA bundle";
}

Dataset& dataset() {
  static Dataset d;
  static const bool made = (make_dataset(d), true);
  (void)made;
  return d;
}

using korvane::bench::alternate;
using korvane::bench::Paired;
using Run = korvane::bench::MeasuredRun;

// Children are started by a small process forked before the benchmarks
// allocate anything: a child's peak resident memory (ru_maxrss) starts from
// what its parent held when it was started, so starting the installer from
// this large process would report this process's memory as the installer's.
struct RunnerReply {
  double seconds;
  long maxrss_kib;
  int status;
  int spawn_error;
};

int g_to_runner = -1;
int g_from_runner = -1;

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool write_text(int fd, const std::string& s) {
  const std::uint64_t n = s.size();
  return write_all(fd, &n, sizeof n) && write_all(fd, s.data(), s.size());
}

bool read_text(int fd, std::string& s) {
  std::uint64_t n = 0;
  if (!read_all(fd, &n, sizeof n)) return false;
  s.resize(n);
  return read_all(fd, s.data(), n);
}

// The runner's loop: one request is the standard-error file, the argument
// count and the arguments; the reply is a RunnerReply.
[[noreturn]] void runner_loop(int in, int out) {
  for (;;) {
    std::string err_file, count_text;
    if (!read_text(in, err_file) || !read_text(in, count_text)) ::_exit(0);
    std::vector<std::string> args(std::stoul(count_text));
    for (std::string& a : args)
      if (!read_text(in, a)) ::_exit(0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RunnerReply reply{};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    reply.spawn_error = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (reply.spawn_error == 0) {
      rusage ru{};
      while (wait4(pid, &reply.status, 0, &ru) < 0 && errno == EINTR) {
      }
      reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      reply.maxrss_kib = ru.ru_maxrss;
    }
    if (!write_all(out, &reply, sizeof reply)) ::_exit(0);
  }
}

// Runs `argv` to completion (standard output discarded, standard error kept
// for the failure text); the time includes starting the process.
Run run(const std::vector<std::string>& argv, const fs::path& err_file) {
  Run r;
  bool sent = g_to_runner >= 0 && write_text(g_to_runner, err_file.string()) &&
              write_text(g_to_runner, std::to_string(argv.size()));
  for (const std::string& a : argv) sent = sent && write_text(g_to_runner, a);
  RunnerReply reply{};
  if (!sent || !read_all(g_from_runner, &reply, sizeof reply)) return r.failure = "the process runner is gone", r;
  if (reply.spawn_error != 0) return r.failure = "cannot start " + argv[0], r;
  r.seconds = reply.seconds;
  r.peak_rss_mib = static_cast<double>(reply.maxrss_kib) / 1024.0;
  if (!WIFEXITED(reply.status) || WEXITSTATUS(reply.status) != 0)
    r.failure = argv[0] + " failed: " + korvane::testing::read_file(err_file);
  return r;
}

// The shared steps of both pipelines, as sh functions: a digest check and an
// atomic, durable file replacement.
constexpr const char* kShellSteps = R"sh(set -e
check() { test "$(openssl dgst -sha256 -r "$1" | cut -c1-64)" = "$2"; }
put() { cp "$1" "$2.tmp"; sync "$2.tmp"; mv "$2.tmp" "$2"; sync "$(dirname "$2")"; }
)sh";

enum class Mode { Network, Offline };

// `baseline`: another installer binary, run in place of the standard tools
// (before and after a change, in one run).
void whole_install_against(benchmark::State& state, Mode mode, const char* baseline) {
  Dataset& d = dataset();
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  std::optional<HttpsTestServer> server;
  std::string base;
  if (mode == Mode::Network) {
    const std::string deployment_url(korvane::installer::deployment::kDownloadBaseUrl);
    auto s = korvane::bench::start_deployment_server();
    if (!s) return state.SkipWithError(s.error().c_str());
    server.emplace(std::move(*s));
    std::error_code ec;
    fs::copy(d.tree, server->root(), fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) fs::copy(d.tree, server->root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return state.SkipWithError(("cannot serve the release tree: " + ec.message()).c_str());
    base = deployment_url;
  }
  // "Memory" for the pipelines: a tmpfs when there is one.
  std::error_code ec;
  const fs::path mem_root = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : d.dir.path();
  TempDir work;
  const fs::path err = work / "stderr.txt";
  const std::string build = std::to_string(kBuild);
  int round = 0;

  auto installer_run = [&](const char* exe) {
    const fs::path target = work / ("installer-" + std::to_string(round));
    std::vector<std::string> argv = {exe, "--target-dir", target.string(), "--no-shortcuts", "--no-launch"};
    if (mode == Mode::Offline) argv.insert(argv.end(), {"--payload-dir", d.payload.string(), "--build", build});
    Run r = run(argv, err);
    if (r.failure.empty() && fs::file_size(target / "launcher" / build / "korvane-launcher.exe", ec) != d.raw_size)
      r.failure = "the installer did not install the launcher";
    fs::remove_all(target, ec);
    return r;
  };
  auto installer_once = [&]() { return installer_run(KORVANE_INSTALLER_EXE); };
  auto tools_once = [&]() {
    if (baseline != nullptr) return installer_run(baseline);
    const fs::path target = work / ("tools-" + std::to_string(round));
    const fs::path mem = mem_root / ("korvane-bench-" + std::to_string(::getpid()) + "-" + std::to_string(round));
    fs::create_directories(mem, ec);
    std::string script = kShellSteps;
    script += "M=$1 D=$2 B=$3 CA=$4 N=$5\nmkdir -p \"$D/launcher/$N\"\n";
    if (mode == Mode::Network) {
      script += R"sh(get() { curl -fsS --http1.1 --cacert "$CA" -o "$2" "$B$1"; }
get /download/KorvaneLauncher.exe "$M/root"; check "$M/root" "$6"
get /channels/release.json "$M/head"
get "/manifests/launcher/release/$N.json" "$M/manifest"
get "$7" "$M/blob"; check "$M/blob" "$8"
zstd -q -d -c "$M/blob" > "$M/raw"; check "$M/raw" "$9"
put "$M/root" "$D/KorvaneLauncher.exe"
)sh";
    } else {
      script += R"sh(zstd -q -d -c "$B/korvane-launcher.exe.zst" > "$M/raw"; openssl dgst -sha256 -r "$M/raw" > /dev/null
put "$B/KorvaneLauncher.exe" "$D/KorvaneLauncher.exe"
)sh";
    }
    script += "put \"$M/raw\" \"$D/launcher/$N/korvane-launcher.exe\"\n";
    const std::string source = mode == Mode::Network ? base : d.payload.string();
    Run r = run({"/bin/sh", "-c", script, "sh", mem.string(), target.string(), source, d.ca_bundle.string(), build,
                 d.root_sha, d.blob_path, d.blob_sha, d.raw_sha},
                err);
    if (r.failure.empty() && fs::file_size(target / "launcher" / build / "korvane-launcher.exe", ec) != d.raw_size)
      r.failure = "the pipeline did not install the launcher";
    fs::remove_all(target, ec);
    fs::remove_all(mem, ec);
    return r;
  };

  // One unmeasured round warms the page cache, the server and the tools.
  for (const Run& r : {installer_once(), tools_once()}) {
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  }
  const Paired p = alternate(state, round, installer_once, tools_once);
  const double inst = p.ours, tools = p.theirs;
  const double peak = p.ours_peak, tools_peak = p.theirs_peak;
  state.counters["installer_ms"] = inst * 1e3;
  state.counters[baseline != nullptr ? "baseline_ms" : "tools_ms"] = tools * 1e3;
  state.counters["ratio"] = tools > 0 ? inst / tools : 0;  // goal: network <= 0.70, offline <= 0.90
  state.counters["peak_rss_MiB"] = peak;
  state.counters["bound_MiB"] = static_cast<double>(d.blob_size + d.raw_size) / kMiB + 16;
  state.counters["tools_peak_rss_MiB"] = tools_peak;  // the largest single tool
  state.counters["blob_MiB"] = static_cast<double>(d.blob_size) / kMiB;
  state.counters["exe_MiB"] = static_cast<double>(d.raw_size) / kMiB;
}

void whole_install(benchmark::State& state, Mode mode) { whole_install_against(state, mode, nullptr); }

BENCHMARK_CAPTURE(whole_install, network, Mode::Network)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(whole_install, offline, Mode::Offline)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// With KORVANE_BENCH_BASELINE_INSTALLER naming an earlier KorvaneInstaller:
// this build's installer beside that one, alternating in the same run
// (ratio: this build's time over the earlier one's).
const bool g_baseline_registered = [] {
  const char* baseline = std::getenv("KORVANE_BENCH_BASELINE_INSTALLER");
  if (baseline == nullptr || *baseline == 0) return false;
  for (const auto& [name, mode] : {std::pair{"whole_install_vs_baseline/network", Mode::Network},
                                   std::pair{"whole_install_vs_baseline/offline", Mode::Offline}}) {
    benchmark::RegisterBenchmark(name, [mode, baseline](benchmark::State& st) {
      whole_install_against(st, mode, baseline);
    })->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// A publish beside the zstd tool at the same level on the same launcher, on
// every core: time ratio (goal <= 1.3) and peak memory against the zstd
// tool's own plus the raw launcher and the blob held whole.
void publish_vs_zstd(benchmark::State& state) {
  constexpr std::size_t kPublishSize = 60u << 20;
  constexpr int kLevel = 19;
  TempDir work;
  std::error_code ec;
  const fs::path launcher = work / "korvane-launcher.exe";
  const fs::path seed = work / "rel.seed";
  const fs::path err = work / "stderr.txt";
  {
    const Bytes raw = launcher_like(kPublishSize);
    if (!write_bytes(launcher, as_text(raw))) return state.SkipWithError("cannot write the launcher");
  }
  fs::copy_file(kSource / "testing/fixtures/keys/rel-202612.seed.hex", seed, ec);
  fs::permissions(seed, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return state.SkipWithError("cannot copy the release fixture key");
  const std::string threads = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  const std::string level = std::to_string(kLevel);
  int round = 0;

  auto publish_once = [&]() {
    const fs::path tree = work / ("tree-" + std::to_string(round));
    Run r = run({KORVANE_PUBLISHER_EXE, "publish", "--tree", tree.string(), "--root-launcher",
                 (kSource / "testing/fixtures/root-launcher/KorvaneLauncher.exe").string(), "--launcher",
                 launcher.string(), "--build", "1", "--release-seed", seed.string(), "--level", level},
                err);
    fs::remove_all(tree, ec);
    return r;
  };
  std::uint64_t blob_size = 0;
  auto zstd_once = [&]() {
    const fs::path out = work / "launcher.zst";
    Run r = run({"zstd", "-q", "-f", "-" + level, "-T" + threads, launcher.string(), "-o", out.string()}, err);
    blob_size = fs::file_size(out, ec);
    fs::remove(out, ec);
    return r;
  };
  for (const Run& r : {publish_once(), zstd_once()}) {
    if (!r.failure.empty()) return state.SkipWithError(r.failure.c_str());
  }
  const Paired p = alternate(state, round, publish_once, zstd_once);
  const double pub = p.ours, z = p.theirs, peak = p.ours_peak, zstd_peak = p.theirs_peak;
  state.counters["publish_ms"] = pub * 1e3;
  state.counters["zstd_ms"] = z * 1e3;
  state.counters["ratio"] = z > 0 ? pub / z : 0;  // goal: <= 1.3
  state.counters["peak_rss_MiB"] = peak;
  state.counters["zstd_peak_rss_MiB"] = zstd_peak;
  state.counters["bound_MiB"] = zstd_peak + static_cast<double>(kPublishSize + blob_size) / kMiB;
  state.counters["blob_MiB"] = static_cast<double>(blob_size) / kMiB;
  state.counters["launcher_MiB"] = static_cast<double>(kPublishSize) / kMiB;
}

BENCHMARK(publish_vs_zstd)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace korvane::bench {

void start_process_runner() {
  int to_runner[2], from_runner[2];
  if (::pipe(to_runner) != 0 || ::pipe(from_runner) != 0) return;
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::close(to_runner[1]);
    ::close(from_runner[0]);
    runner_loop(to_runner[0], from_runner[1]);
  }
  ::close(to_runner[0]);
  ::close(from_runner[1]);
  // The runner ends when this process closes its end of the pipe (at exit).
  ::fcntl(to_runner[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(from_runner[0], F_SETFD, FD_CLOEXEC);
  g_to_runner = to_runner[1];
  g_from_runner = from_runner[0];
}

// For delta_bench.cpp: the same runner and the same synthetic launcher.
MeasuredRun run_measured(const std::vector<std::string>& argv, const std::filesystem::path& err_file) {
  return run(argv, err_file);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Paired alternate(benchmark::State& state, int& round, const std::function<MeasuredRun()>& ours_once,
                 const std::function<MeasuredRun()>& theirs_once) {
  std::vector<double> ours_s, theirs_s;
  Paired p;
  for (auto _ : state) {
    ++round;
    MeasuredRun a, b;
    if (round % 2 != 0) {
      a = ours_once();
      b = theirs_once();
    } else {
      b = theirs_once();
      a = ours_once();
    }
    if (!a.failure.empty() || !b.failure.empty()) {
      state.SkipWithError((a.failure.empty() ? b.failure : a.failure).c_str());
      break;
    }
    state.SetIterationTime(a.seconds);
    ours_s.push_back(a.seconds);
    theirs_s.push_back(b.seconds);
    p.ours_peak = std::max(p.ours_peak, a.peak_rss_mib);
    p.theirs_peak = std::max(p.theirs_peak, b.peak_rss_mib);
  }
  p.ours = median(ours_s);
  p.theirs = median(theirs_s);
  return p;
}

std::vector<std::uint8_t> synthetic_launcher(std::size_t size) { return launcher_like(size); }

}  // namespace korvane::bench
