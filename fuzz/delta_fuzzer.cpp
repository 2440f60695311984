// SPDX-License-Identifier: Apache-2.0
// Delta frames: a hostile patch against a known base (its digests made to
// match, so that every input reaches the decoder). Input: the delta blob.
// Beyond no crash: the library's block-at-a-time decode accepts exactly
// what zstd's streaming decoder, fed a byte at a time, accepts as one frame
// within the base's window and true to its declared size, with the same
// bytes, and never returns bytes the manifest does not name. (zstd's
// one-call decoder is no reference: it lets blocks pass the window's size.)
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_isFrame, ZSTD_getFrameHeader
#include <zstd.h>

#include <memory>
#include <optional>
#include <vector>

#include <korvane_proto/crypto/sha256.hpp>
#include <korvane_proto/update/delta.hpp>

#include "fuzz_support.hpp"

namespace update = korvane_proto::update;
namespace crypto = korvane_proto::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The largest result the target asks for: enough for every frame against
// a 48 KiB base that is worth trying, small enough to stay fast.
constexpr std::size_t kMaxRaw = 1u << 20;

using DCtx = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

DCtx with_prefix(const Bytes& base) {
  DCtx d(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, static_cast<int>(update::delta_window_log(base.size())));
  ZSTD_DCtx_refPrefix(d.get(), base.data(), base.size());
  return d;
}

// zstd's streaming decoder a byte at a time (so that it never takes its
// one-call shortcut): the frame's bytes, or nothing.
std::optional<Bytes> streamed(const Bytes& base, std::span<const std::uint8_t> blob) {
  DCtx d = with_prefix(base);
  Bytes out(kMaxRaw + 1);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t rc = 1;
  for (std::size_t i = 0; i < blob.size() && o.pos < o.size; ++i) {
    ZSTD_inBuffer in{blob.data() + i, 1, 0};
    while (in.pos < in.size && o.pos < o.size) {
      rc = ZSTD_decompressStream(d.get(), &o, &in);
      if (ZSTD_isError(rc)) return std::nullopt;
    }
  }
  if (rc != 0 || o.pos > kMaxRaw) return std::nullopt;
  out.resize(o.pos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes& base = korvane_fuzz::delta_fuzz_base();
  const std::span<const std::uint8_t> blob(data, size);
  const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
  const bool known = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  if (known && declared > kMaxRaw) return 0;

  const std::size_t frame_size = ZSTD_findFrameCompressedSize(data, size);
  ZSTD_frameHeader header{};
  // One ordinary frame (not skippable), all of the input, within the window.
  const bool eligible = !ZSTD_isError(frame_size) && frame_size == size && ZSTD_isFrame(data, size) &&
                        ZSTD_getFrameHeader(&header, data, size) == 0 && header.frameType == ZSTD_frame &&
                        header.windowSize <= (std::uint64_t{1} << update::delta_window_log(base.size()));
  const std::optional<Bytes> stream = eligible ? streamed(base, blob) : std::nullopt;

  // The manifest names what the reference rebuilt, or, when it rebuilt
  // nothing, the declared size and an empty file's digest.
  const korvane_proto::dto::DeltaEntry entry{crypto::sha256_hex(base), crypto::sha256_hex(blob), size, "zstd-patch"};
  korvane_proto::dto::BinaryEntry target;
  target.raw_size = stream ? stream->size() : (known ? declared : 0);
  target.raw_sha256 = crypto::sha256_hex(stream ? std::span<const std::uint8_t>(*stream) : std::span<const std::uint8_t>());
  target.compression = "zstd";

  const auto out = update::apply_verified_delta(base, blob, entry, target);
  if (out) {
    KV_FUZZ_CHECK(out->size() == target.raw_size, "a result is exactly raw_size bytes");
    KV_FUZZ_CHECK(crypto::sha256_hex(*out) == target.raw_sha256, "a result has the manifest's digest");
    KV_FUZZ_CHECK(stream && *out == *stream, "what the library rebuilds, zstd's streaming decoder rebuilds too");
  } else {
    // Refused beyond zstd only when the frame contradicts its own declared
    // size (zstd's streaming decoder lets an empty last block end such a
    // frame early).
    auto contradicts = [&](const Bytes& b) { return known && declared != b.size(); };
    KV_FUZZ_CHECK(!stream || contradicts(*stream), "a frame zstd's streaming decoder rebuilds is not refused");
  }
  return 0;
}
