// Benchmarks of what a network install spends its time and memory on.
// Peak resident memory is reported as a counter (the whole process so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/ed25519.hpp>
#include <korvane_proto/crypto/envelope.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/deployment.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/dto/release.hpp>

#include "release_channel.hpp"
#include "zstd_stream.hpp"

namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlobCap = korvane::installer::kBlobCap;

void peak_rss(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Executable-like content: compressible but not trivially so.
Bytes sample(std::size_t size) {
  std::mt19937 rng(7);
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((rng() % 64) + (i % 7));
  return b;
}

void BM_Sha256Hex(benchmark::State& state) {
  const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_hex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  peak_rss(state);
}
BENCHMARK(BM_Sha256Hex)->Arg(256 << 10)->Arg(kBlobCap)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompressAll(benchmark::State& state) {
  const Bytes raw = sample(static_cast<std::size_t>(state.range(0)));
  const Bytes blob = *korvane::installer::zstd_compress(raw, 19);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::installer::zstd_decompress_all(blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(raw.size()) / static_cast<double>(blob.size());
  peak_rss(state);
}
BENCHMARK(BM_ZstdDecompressAll)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

std::string manifest_payload(std::size_t padding) {
  nlohmann::json m = {{"schema_version", 1}, {"artifact", "launcher"}, {"channel", "release"}, {"os", "windows"},
                      {"arch", "x86_64"}, {"version", "1.0.0.25"}, {"build_number", 25}, {"published_at", 0},
                      {"binary", {{"filename", "korvane-launcher.exe"}, {"raw_sha256", std::string(64, 'a')},
                                  {"raw_size", 1}, {"blob_sha256", std::string(64, 'b')}, {"blob_size", 1},
                                  {"compression", "zstd"}}},
                      {"comment", std::string(padding, 'x')}};
  return m.dump();
}

void BM_ReadManifestJson(benchmark::State& state) {
  const std::string doc = manifest_payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dto::from_json<dto::ArtifactManifest>(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ReadManifestJson)->Arg(0)->Arg(250 << 10);

void BM_VerifyManifestEnvelope(benchmark::State& state) {
  std::ifstream seed_file(std::string(KORVANE_SOURCE_DIR) + "/testing/fixtures/keys/rel-202612.seed.hex");
  std::stringstream seed;
  seed << seed_file.rdbuf();
  auto key = crypto::Ed25519SigningKey::from_seed_text(seed.str());
  const std::string payload = manifest_payload(static_cast<std::size_t>(state.range(0)));
  Bytes msg(korvane_proto::deployment::kEnvelopeContext.begin(), korvane_proto::deployment::kEnvelopeContext.end());
  msg.insert(msg.end(), payload.begin(), payload.end());
  dto::SignedEnvelope env{1, "rel-202612",
                          crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
                          crypto::base64_encode(key->sign(msg))};
  auto keys = *crypto::pinned_manifest_pubkeys();
  for (auto _ : state) {
    auto v = crypto::verify_signed_envelope<dto::ArtifactManifest>(env, keys, {});
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
  peak_rss(state);
}
BENCHMARK(BM_VerifyManifestEnvelope)->Arg(0)->Arg(190 << 10);

}  // namespace

BENCHMARK_MAIN();
