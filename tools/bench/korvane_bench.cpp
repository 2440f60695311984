// SPDX-License-Identifier: Apache-2.0
// Benchmarks of what a network install spends its time and memory on.
// Peak resident memory is reported as a counter (the whole process so far).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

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

// Taken from the installer's own constant, so the largest hashing run follows that limit when it
// changes.
constexpr std::size_t kBlobCap = korvane::installer::kBlobCap;

// ru_maxrss is a high-water mark that does not fall when memory is freed, so a small benchmark
// that runs after a large one still reports the larger figure. Compare values between runs with
// the same filter and order.
void peak_rss(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, so one division by 1024 yields MiB: 51200 becomes 50.
  state.counters["peak_rss_MiB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Executable-like content: compressible but not trivially so.
Bytes sample(std::size_t size) {
  // The fixed seed makes equal sizes give equal bytes, which keeps hash input and compression
  // ratio the same from run to run.
  std::mt19937 rng(7);
  Bytes b(size);
  // The random part spans 0..63 and the position part 0..6, so bytes stay within 0..69. That
  // narrow range is what leaves the compressor something to gain.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((rng() % 64) + (i % 7));
  return b;
}

void BM_Sha256Hex(benchmark::State& state) {
  const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256_hex(data));
  // Set after the loop, when iterations() holds the final count; the product is the total number
  // of bytes hashed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  peak_rss(state);
}
BENCHMARK(BM_Sha256Hex)->Arg(256 << 10)->Arg(kBlobCap)->Unit(benchmark::kMillisecond);

void BM_ZstdDecompressAll(benchmark::State& state) {
  const Bytes raw = sample(static_cast<std::size_t>(state.range(0)));
  // Compression happens once, before the timed loop, so the slow level 19 does not enter the
  // measured time.
  const Bytes blob = *korvane::installer::zstd_compress(raw, 19);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::installer::zstd_decompress_all(blob));
  // Throughput counts decompressed bytes, not the smaller blob that is read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(raw.size()) / static_cast<double>(blob.size());
  peak_rss(state);
}
BENCHMARK(BM_ZstdDecompressAll)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Each unit of padding lengthens the JSON by exactly one byte, because 'x' needs no escaping.
// manifest_at_cap relies on this to steer the document's size.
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
  // Uses the real document length, since the fixed fields count too: with Arg(0) the range alone
  // would report no bytes at all.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ReadManifestJson)->Arg(0)->Arg(250 << 10);

enum class Doc { Head, Manifest, AtCap };

std::string head_payload() {
  nlohmann::json h = {{"schema_version", 1}, {"channel", "release"}, {"issued_at", 1700000000},
                      {"expires_at", 1702592000},
                      {"launcher", {{"build_number", 25}, {"manifest_sha256", std::string(64, 'c')}}},
                      {"revoked_kids", nlohmann::json::array()}};
  return h.dump();
}

// One signing held in two forms: document and envelope feed the envelope path, message and
// signature feed the bare libsodium call. Both must come from the same payload, or the ratio would
// compare different work.
struct SignedDoc {
  std::string document;  // the envelope as served
  dto::SignedEnvelope envelope;
  Bytes message;  // context string || payload: what the signature covers
  Bytes signature;
};

// Signs the context followed by the payload, but puts only the payload in the envelope. A verifier
// therefore has to prepend the same context to arrive at the signed bytes.
SignedDoc signed_doc(std::string payload) {
  std::ifstream seed_file(std::string(KORVANE_SOURCE_DIR) + "/testing/fixtures/keys/rel-202612.seed.hex");
  std::stringstream seed;
  seed << seed_file.rdbuf();
  auto key = crypto::Ed25519SigningKey::from_seed_text(seed.str());
  SignedDoc d;
  const auto& context = korvane_proto::deployment::kEnvelopeContext;
  d.message.resize(context.size() + payload.size());
  // The inner copy writes the context and returns the position just past it, where the outer copy
  // places the payload. The resize above must come first, as neither copy grows the vector.
  std::copy(payload.begin(), payload.end(), std::copy(context.begin(), context.end(), d.message.begin()));
  const auto sig = key->sign(d.message);
  d.signature.assign(sig.begin(), sig.end());
  // The kid has to belong to the seed file read above, because envelope_vs_bare picks the pinned
  // public key by it.
  d.envelope = {1, "rel-202612",
                crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
                crypto::base64_encode(d.signature)};
  d.document = nlohmann::json{{"schema_version", 1}, {"kid", d.envelope.kid}, {"payload_b64", d.envelope.payload_b64},
                              {"sig_b64", d.envelope.sig_b64}}
                   .dump();
  return d;
}

// A manifest whose envelope document is as large as the installer accepts.
SignedDoc manifest_at_cap() {
  constexpr std::size_t kDocumentCap = 256u << 10;
  // Base64 turns 3 bytes into 4 characters, so the space left after 600 reserved bytes is scaled
  // by 3/4: (262144 - 600) * 3 / 4 = 196158. The manifest's other fields come on top, and the loop
  // below trims any excess, 64 bytes or 84 to 88 characters a round, signing anew each time.
  std::size_t padding = (kDocumentCap - 600) * 3 / 4;
  SignedDoc d = signed_doc(manifest_payload(padding));
  while (d.document.size() > kDocumentCap) d = signed_doc(manifest_payload(padding -= 64));
  return d;
}

// verify_signed_envelope beside libsodium's bare crypto_sign_verify_detached
// over the same signed bytes, alternating in one loop. ratio: bare time over
// envelope time (goal: >= 0.90 for the head and a manifest, >= 0.70 at the cap);
// with_document also reads the envelope document first, as the installer does.
template <class T>
void envelope_vs_bare(benchmark::State& state, const SignedDoc& d) {
  using Clock = std::chrono::steady_clock;
  // Looked up before the loop, so neither path is charged for it. The document's kid must be among
  // the pinned keys, since the search result is used directly.
  auto keys = *crypto::pinned_manifest_pubkeys();
  const auto& pk =
      std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.kid() == d.envelope.kid; })->pubkey();
  Clock::duration envelope{}, bare{}, whole{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = crypto::verify_signed_envelope<T>(d.envelope, keys, {});
    const auto t1 = Clock::now();
    const int rc = crypto_sign_verify_detached(d.signature.data(), d.message.data(), d.message.size(), pk.data());
    const auto t2 = Clock::now();
    auto env = dto::from_json<dto::SignedEnvelope>(d.document);
    auto w = crypto::verify_signed_envelope<T>(*env, keys, {});
    const auto t3 = Clock::now();
    // Checked after the last clock reading, so the test costs no measured time. A failed
    // verification may return early, and its timing would say nothing about the normal path.
    if (!v || !w || rc != 0) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(w);
    envelope += t1 - t0;
    bare += t2 - t1;
    whole += t3 - t2;
    // Only the envelope check becomes the benchmark's official time; the bare and whole-document
    // times appear solely as counters.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  auto us = [&](Clock::duration t) { return std::chrono::duration<double, std::micro>(t).count() / n; };
  state.counters["envelope_us"] = us(envelope);
  state.counters["bare_us"] = us(bare);
  // Averages of 90 us bare and 100 us envelope give 0.90, so values nearer 1 mean less overhead
  // around the signature check.
  state.counters["ratio"] = us(bare) / us(envelope);
  state.counters["with_document_us"] = us(whole);
  state.counters["ratio_with_document"] = us(bare) / us(whole);
  state.counters["document_bytes"] = static_cast<double>(d.document.size());
}

// The library may call this several times while it settles on an iteration count. The static
// documents are built on the first call only, all three of them whichever is asked for, and stay
// outside the timed loop.
void BM_EnvelopeVsBare(benchmark::State& state, Doc doc) {
  static const SignedDoc head = signed_doc(head_payload());
  static const SignedDoc manifest = signed_doc(manifest_payload(0));
  static const SignedDoc at_cap = manifest_at_cap();
  switch (doc) {
    case Doc::Head: return envelope_vs_bare<dto::ChannelHead>(state, head);
    case Doc::Manifest: return envelope_vs_bare<dto::ArtifactManifest>(state, manifest);
    case Doc::AtCap: return envelope_vs_bare<dto::ArtifactManifest>(state, at_cap);
  }
}
// Manual time is needed because the loop body runs three measurements; the default clock would
// report their sum.
BENCHMARK_CAPTURE(BM_EnvelopeVsBare, head, Doc::Head)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EnvelopeVsBare, manifest, Doc::Manifest)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EnvelopeVsBare, at_cap, Doc::AtCap)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace korvane::bench {
void start_process_runner();  // install_bench.cpp
}

int main(int argc, char** argv) {
  // First, while this process is still small: whole-install runs measure
  // their children's peak memory.
  korvane::bench::start_process_runner();
  // Initialize removes the flags it understands from argv, so it must run before the check for
  // leftovers.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
