// SPDX-License-Identifier: Apache-2.0
#include "deltas.hpp"

#include "tree_guard.hpp"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <korvane_proto/crypto/base64.hpp>
#include <korvane_proto/crypto/hex.hpp>
#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/dto/json_reader.hpp>
#include <korvane_proto/result.hpp>
#include <korvane_proto/update/delta.hpp>

#include "tree_files.hpp"
#include "zstd_stream.hpp"

namespace korvane::publisher {
namespace {

namespace crypto = korvane_proto::crypto;
namespace dto = korvane_proto::dto;
namespace update = korvane_proto::update;
namespace channel = korvane::installer;
using Bytes = std::vector<std::uint8_t>;

// Deleter for the unique_ptr in make_delta, so that each early error return frees the context.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

// Long-distance matching finds the base's copy of a region wherever the
// changes have moved it; below this the regular search window covers it.
constexpr std::size_t kLongMatchBase = 8u << 20;
// The launcher a delta leads to is read whole; far past any blob the
// installer accepts, and past what a delta's window can reach.
constexpr std::uint64_t kMaxDeltaTarget = std::uint64_t{1} << 31;

}  // namespace

// Unwraps two layers of JSON: the file is an envelope whose base64 payload is the manifest
// document itself. It decodes and does nothing more. Each decoding error is prefixed with the
// manifest's path, so a caller working through several builds can tell which one failed.
std::expected<dto::ArtifactManifest, std::string> read_published_manifest(channel::ReleaseSource& source,
                                                                         std::int32_t build) {
  // The build must not be negative: the cast would turn -1 into the largest 64-bit number and name
  // a file for that.
  const std::string manifest_file = channel::manifest_path(static_cast<std::uint64_t>(build));
  KV_TRY(const Bytes doc, source.get(manifest_file, channel::kManifestCap));
  auto env = dto::from_json<dto::SignedEnvelope>(std::span<const std::uint8_t>(doc));
  if (!env) return std::unexpected(manifest_file + ": " + env.error().display());
  auto payload = crypto::base64_decode(env->payload_b64);
  if (!payload) return std::unexpected(manifest_file + ": " + payload.error().display());
  auto m = dto::from_json<dto::ArtifactManifest>(std::span<const std::uint8_t>(*payload));
  if (!m) return std::unexpected(manifest_file + ": " + m.error().display());
  return std::move(*m);
}

// Follows the manifest to the blob and returns the decoded launcher. Both digests have to match,
// that of the stored blob and that of the raw bytes, so a returned base always has the raw_sha256
// its manifest states. TreeBases::find relies on this.
std::expected<PublishedBase, std::string> read_published_raw(channel::ReleaseSource& source, std::int32_t build) {
  KV_TRY(const dto::ArtifactManifest m, read_published_manifest(source, build));
  const std::string blob_file = channel::blob_path(m.binary.blob_sha256);
  KV_TRY(Bytes blob, source.get(blob_file, channel::kBlobCap));
  const std::string blob_sha256 = crypto::sha256_hex(blob);
  // Checked before decoding, so a damaged blob is reported as a digest mismatch and never reaches
  // the decompressor.
  if (blob_sha256 != m.binary.blob_sha256) return std::unexpected(blob_file + ": SHA-256 mismatch");
  PublishedBase base;
  base.build = build;
  if (m.binary.compression == "zstd") {
    // Hashed as it is decoded.
    auto raw = channel::zstd_decompress_all_digest(blob, channel::DeclaredSize::Trusted);
    if (!raw) return std::unexpected(blob_file + ": " + raw.error());
    base.raw = std::move(raw->bytes);
    base.raw_sha256 = crypto::hex_encode(raw->sha256);
  } else if (m.binary.compression == "none") {
    // The digest was taken before this move, which leaves blob without its contents. For an
    // uncompressed blob the manifest must state the same digest as blob and raw, or the comparison
    // below refuses it.
    base.raw = std::move(blob);
    base.raw_sha256 = blob_sha256;  // the same bytes, digested once
  } else {
    return std::unexpected(blob_file + ": unsupported compression " + m.binary.compression);
  }
  if (base.raw_sha256 != m.binary.raw_sha256) return std::unexpected(blob_file + ": raw SHA-256 mismatch");
  return base;
}

// Picks the newest `count` builds before `build` and decodes them, newest first. With builds 7, 9,
// 12 and 10, build 12 and count 2, it tries 10 and 9. The list is cut before anything is read, so
// a skipped build is not replaced by an older one: if 10 cannot be read, the result is 9 alone.
// Read errors are not reported.
std::vector<PublishedBase> delta_bases(channel::ReleaseSource& source, std::span<const std::int32_t> builds,
                                       std::int32_t build, std::int32_t count, std::string_view raw_sha256) {
  std::vector<std::int32_t> earlier;
  for (const std::int32_t n : builds)
    if (n < build) earlier.push_back(n);
  // Sorting through reverse iterators leaves the newest build at the front, so the resize below
  // drops the oldest.
  std::sort(earlier.rbegin(), earlier.rend());
  // A negative count means none; converted unclamped, it would become a huge size.
  const auto wanted = static_cast<std::size_t>(std::max(count, 0));
  if (earlier.size() > wanted) earlier.resize(wanted);
  std::vector<PublishedBase> out;
  for (const std::int32_t n : earlier) {
    auto base = read_published_raw(source, n);
    // A build the tree cannot serve intact is no base: no installer has it
    // from here.
    if (!base || base->raw_sha256 == raw_sha256) continue;
    // Two builds can hold the same launcher. A delta is looked up by its base's digest, so one is
    // enough, and the newer build is kept.
    if (std::any_of(out.begin(), out.end(), [&](const PublishedBase& b) { return b.raw_sha256 == base->raw_sha256; }))
      continue;
    out.push_back(std::move(*base));
  }
  return out;
}

// Compresses `raw` with `base` as a zstd prefix, so regions found in the base are stored as
// references to it. Decoding therefore needs the very same base bytes.
std::expected<Bytes, std::string> make_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> raw,
                                             int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
  if (!c) return std::unexpected(std::string("zstd: out of memory"));
  const auto window = static_cast<int>(update::delta_window_log(base.size()));
  // The first failing call leaves its code in rc, the later ones are then skipped, and a single
  // test after the chain reports it.
  std::size_t rc = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, window);
  if (!ZSTD_isError(rc) && base.size() >= kLongMatchBase)
    rc = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
  // zstd keeps a reference, not a copy, and applies it to the next frame only. The base must stay
  // alive until ZSTD_compress2 returns.
  if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_refPrefix(c.get(), base.data(), base.size());
  if (ZSTD_isError(rc)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(rc));
  // The bound covers the worst case, so incompressible input cannot run out of room.
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  // make_deltas holds all its results at once; without this each could keep a buffer of the
  // worst-case size.
  out.shrink_to_fit();
  return out;
}

// Makes the deltas in parallel, then filters them in the order of `bases`. An error in any one
// fails the whole call, while a delta that saves too little or is over the cap is silently
// dropped. For a full blob of 1000 bytes, a delta of 900 is kept (9000 is not above 9000) and one
// of 901 is dropped.
std::expected<std::vector<MadeDelta>, std::string> make_deltas(std::span<const PublishedBase> bases,
                                                               std::span<const std::uint8_t> raw,
                                                               std::uint64_t full_blob_size, int level) {
  // One delta per base, each on a thread of its own (a delta cannot use
  // zstd's workers: their later jobs would not see the base).
  std::vector<std::expected<Bytes, std::string>> made(bases.size(), std::unexpected(std::string()));
  // Each increment hands out an index once, so no two threads write the same slot of `made` and no
  // lock is needed.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < bases.size(); i = next++) {
      // An exception leaving a thread's function would end the process, so running out of memory
      // is turned into this base's error.
      try {
        made[i] = make_delta(bases[i].raw, raw, level);
      } catch (const std::bad_alloc&) {
        made[i] = std::unexpected(std::string("zstd: out of memory"));
      }
    }
  };
  // hardware_concurrency may return 0, hence the floor of 1. The calling thread counts as one:
  // three bases on eight hardware threads start two more. With no bases none is started and work
  // returns at once.
  const std::size_t threads = std::min<std::size_t>(bases.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: this one does the rest.
  }
  work();
  // The results may be read only after every worker has been joined.
  for (std::thread& t : pool) t.join();

  std::vector<MadeDelta> out;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const PublishedBase& base = bases[i];
    KV_TRY(Bytes blob, std::move(made[i]));
    // Worth a second code path only when it saves a tenth of the download.
    if (blob.size() * 10 > full_blob_size * 9 || blob.size() > update::kDeltaBlobCap) continue;
    MadeDelta d;
    // Filled by position: base digest, blob digest, blob size, compression. It has to come before
    // the move below, which empties blob.
    d.entry = {base.raw_sha256, crypto::sha256_hex(blob), blob.size(), std::string(update::kDeltaCompression)};
    d.blob = std::move(blob);
    d.from_build = base.build;
    out.push_back(std::move(d));
  }
  return out;
}

// Chooses the bases, reads the launcher and makes the deltas. Having no usable base is a success
// with an empty plan, and the launcher is then not read at all.
std::expected<DeltaPlan, std::string> plan_deltas(channel::ReleaseSource& source, std::span<const std::int32_t> builds,
                                                  std::int32_t build, std::int32_t count,
                                                  const std::filesystem::path& launcher, std::string_view raw_sha256,
                                                  std::uint64_t full_blob_size, int level) {
  DeltaPlan plan;
  plan.bases = delta_bases(source, builds, build, count, raw_sha256);
  if (plan.bases.empty()) return plan;
  KV_TRY(const Bytes raw, read_whole_file(launcher, kMaxDeltaTarget));
  KV_TRY(plan.deltas, make_deltas(plan.bases, raw, full_blob_size, level));
  // Only the bases of kept deltas are needed further.
  std::erase_if(plan.bases, [&](const PublishedBase& b) {
    // The digest identifies a base here, since delta_bases lets each one in only once.
    return std::none_of(plan.deltas.begin(), plan.deltas.end(),
                        [&](const MadeDelta& d) { return d.entry.from_raw_sha256 == b.raw_sha256; });
  });
  return plan;
}

// Checks the manifest's deltas one by one and stops at the first that fails. If base_of finds the
// base, the delta is actually applied; without a base, or with an empty base_of, only the blob's
// size and digest are compared, and `applied` stays false.
std::expected<std::vector<DeltaCheck>, std::string> check_deltas(channel::ReleaseSource& source,
                                                                 const dto::ArtifactManifest& manifest,
                                                                 const BaseLookup& base_of) {
  std::vector<DeltaCheck> out;
  for (const dto::DeltaEntry& d : manifest.deltas) {
    if (d.compression != update::kDeltaCompression) continue;  // for other readers
    DeltaCheck c;
    c.blob = channel::blob_path(d.blob_sha256);
    c.from_raw_sha256 = d.from_raw_sha256;
    c.blob_size = d.blob_size;
    // The pointer is used in this pass only, and the build number is copied out, so a later lookup
    // may move the bases it stores.
    const PublishedBase* base = base_of ? base_of(d.from_raw_sha256) : nullptr;
    if (base) c.from_build = base->build;
    const std::string what = "delta " + c.blob + (base ? " from build " + std::to_string(base->build) : "") + ": ";
    // The stated size becomes the fetch limit just below, so it is held to the cap first.
    if (d.blob_size > update::kDeltaBlobCap)
      return std::unexpected(what + "over the " + std::to_string(update::kDeltaBlobCap) + "-byte limit");
    auto blob = source.get(c.blob, d.blob_size);
    if (!blob) return std::unexpected(what + blob.error());
    if (base) {
      auto raw = update::apply_verified_delta(base->raw, *blob, d, manifest.binary);
      if (!raw) return std::unexpected(what + raw.error().display());
      c.applied = true;
    } else {
      // The fetch limit only rules out a longer blob; a shorter one is caught here.
      if (blob->size() != d.blob_size) return std::unexpected(what + "size mismatch");
      if (crypto::sha256_hex(*blob) != d.blob_sha256) return std::unexpected(what + "SHA-256 mismatch");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Looks among the bases already decoded, then goes through the unread builds and decodes only one
// whose manifest states the digest. If unread builds 12, 11 and 10 state A, B and C, find(C) reads
// three manifests but decodes 10 alone; a later find(A) compares the remembered digests and
// decodes 12. Returns null if no build fits.
const PublishedBase* TreeBases::find(std::string_view raw_sha256) {
  for (const PublishedBase& b : read_)
    if (b.raw_sha256 == raw_sha256) return &b;
  // Only a build whose manifest states this digest can be the base
  // (read_published_raw holds the result to it), so no other is decoded.
  for (auto it = unread_.begin(); it != unread_.end();) {
    if (!it->stated_raw_sha256) {
      auto m = read_published_manifest(source_, it->build);
      if (!m) {
        // A build with an unreadable manifest is dropped for good, so later lookups do not try it
        // again.
        it = unread_.erase(it);
        continue;
      }
      it->stated_raw_sha256 = std::move(m->binary.raw_sha256);
    }
    if (*it->stated_raw_sha256 != raw_sha256) {
      ++it;
      continue;
    }
    auto base = read_published_raw(source_, it->build);
    // Erased whether or not the read succeeded, so a broken blob is tried once. The search then
    // goes on, as another build may state the same digest.
    it = unread_.erase(it);
    if (!base) continue;
    read_.push_back(std::move(*base));
    return &read_.back();
  }
  return nullptr;
}

// Made to be appended to a summary line: it opens with a comma and is empty when there are no
// deltas. A single entry gives ", deltas: from build 11 (52000 bytes, applied)"; without a known
// build the base's digest takes its place.
std::string deltas_text(std::span<const DeltaCheck> deltas) {
  std::string out;
  for (const DeltaCheck& d : deltas) {
    out += out.empty() ? ", deltas: " : ", ";
    out += "from " + (d.from_build ? "build " + std::to_string(*d.from_build) : d.from_raw_sha256) + " (" +
           std::to_string(d.blob_size) + " bytes" + (d.applied ? ", applied" : ", base not in the tree") + ")";
  }
  return out;
}

nlohmann::ordered_json deltas_json(std::span<const DeltaCheck> deltas) {
  // Set up as an array so that no deltas come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DeltaCheck& d : deltas)
    out.push_back({{"blob", d.blob},
                   {"from_raw_sha256", d.from_raw_sha256},
                   {"blob_size", d.blob_size},
                   {"from_build", d.from_build ? nlohmann::ordered_json(*d.from_build) : nlohmann::ordered_json()},
                   {"applied", d.applied}});
  return out;
}

// Lists the full blob first, then the delta blobs, including those in a compression that
// check_deltas skips. The digest text becomes part of a path, so an entry whose text is not a
// digest is left out. Repeats are not removed.
std::vector<std::string> manifest_blobs(const dto::ArtifactManifest& manifest) {
  std::vector<std::string> out{channel::blob_path(manifest.binary.blob_sha256)};
  for (const dto::DeltaEntry& d : manifest.deltas)
    if (is_digest_text(d.blob_sha256)) out.push_back(channel::blob_path(d.blob_sha256));
  return out;
}

}  // namespace korvane::publisher
